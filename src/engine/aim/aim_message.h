// One AIM FLAP frame relayed between an AIM client and its server: the frame
// layer, the message texts with the hidden control block behind the first NUL,
// the control and text messages the system builds, and the ICBM
// acknowledgement it gives the client for a message it holds back.
#ifndef VORN_ENGINE_AIM_AIM_MESSAGE_H
#define VORN_ENGINE_AIM_AIM_MESSAGE_H

#include <string>

#include "engine/aim/oscar_frame.h"
#include "engine/message.h"

class aimMessage : public seAbstractMessage
{
public:
    aimMessage();
    ~aimMessage() override;

    bool Read(stSocket* socket, bool fromClient) override;
    bool Write(stSocket* socket, bool toServer) override;
    void Dump() override;
    bool IsSessionEnd() override;
    bool IsTextMessage() override;
    bool IsPeerLeaving() override;
    // A login reply naming the server to go on with, in either form.
    bool IsServerRedirect() override;
    void SetRedirectAddress(const std::string& hostPort) override;
    std::string GetRedirectAddress() override;
    bool GetText(std::string& text) override;
    bool SetText(const std::string& text) override;
    // False only for a text that cannot be read; a frame without a text
    // (a rendezvous request) has empty parts, there is nothing to encrypt.
    bool GetHeadersAndText(std::string& headers, std::string& text) override;
    bool SetHeadersAndText(const std::string& headers, const std::string& text) override;
    // Leaves the frame as it is: the incoming crypt step has already written
    // back the bare text, and a text without a hidden block leaves as it came.
    void StripControlHeaders() override;
    std::string GetLocalUser() override;
    std::string GetPeerUser() override;
    // An ICBM channel-1 message to peer whose whole text is the hidden block.
    void BuildControlMessage(const std::string& localUser, const std::string& peer,
                             const std::string& controlText, bool flag) override;
    // A plain channel-1 text: to the server (toServer) addressed to peer,
    // else to the client from localUser.
    void BuildTextMessage(const std::string& localUser, const std::string& peer,
                          const std::string& text, bool toServer) override;
    // Puts the level's colour into the text's FONT tags.
    void Colorize(int cryptoLevel) override;

    // The server's acknowledgement (SNAC 4/0x000C) of a client's SNAC 4/6;
    // false, this message left empty, when source is no such message.
    bool MakeIcbmAck(const aimMessage& source);

    bool GetMessageBytes(std::string& out, int part) { return frame.GetMessageBytes(out, part); }
    bool SetMessageBytes(const std::string& text) { return frame.SetMessageBytes(text); }

    oscarFrame& Frame() { return frame; }
    const oscarFrame& Frame() const { return frame; }
    uint16_t GetSequence() const { return frame.GetSequence(); }
    void SetSequence(uint16_t value) { frame.SetSequence(value); }

private:
    oscarFrame frame;
    // A builder refused its input: nothing may be written.
    bool unusable;
};

// The frame bytes of an ICBM text on channel 1 (shared by both networks);
// empty when the name or the text does not fit (tag: the log tag).
std::string OscarChannel1Data(const char* tag, const std::string& from, const std::string& to,
                              const std::string& text, bool toServer);

#endif
