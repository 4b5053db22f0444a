// One ICQ FLAP frame relayed between an ICQ client and its server: the frame
// layer shared with AIM plus what ICQ adds: texts in rendezvous, plugin and
// acknowledgement layouts, RTF texts, the capability marker by which two
// instances of the system find each other, and the scrubbing of buddies'
// direct-connection addresses before the client sees them.
#ifndef VORN_ENGINE_ICQ_ICQ_MESSAGE_H
#define VORN_ENGINE_ICQ_ICQ_MESSAGE_H

#include <string>

#include "engine/aim/oscar_frame.h"
#include "engine/message.h"

class icqMessage : public seAbstractMessage
{
public:
    icqMessage();
    ~icqMessage() override;

    bool Read(stSocket* socket, bool fromClient) override;
    // Scrubs a buddy's addresses out of a user-online notification first.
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
    bool GetHeadersAndText(std::string& headers, std::string& text) override;
    bool SetHeadersAndText(const std::string& headers, const std::string& text) override;
    // Cuts the text at its first NUL, dropping the hidden control block.
    void StripControlHeaders() override;
    std::string GetLocalUser() override;
    std::string GetPeerUser() override;
    // A rendezvous message to peer whose text area is NUL, control text, NUL.
    void BuildControlMessage(const std::string& localUser, const std::string& peer,
                             const std::string& controlText, bool flag) override;
    void BuildTextMessage(const std::string& localUser, const std::string& peer,
                          const std::string& text, bool toServer) override;
    // Colours a rendezvous text: its foreground colour bytes and its RTF
    // colour tables.
    void Colorize(int cryptoLevel) override;

    void BuildChannel1Message(const std::string& from, const std::string& to,
                              const std::string& text, bool toServer);
    void BuildChannel2Message(const std::string& from, const std::string& to,
                              const std::string& text, bool toServer);

    // Appends the system's capability to the client's capability list (SNAC
    // 2/4); other frames are left alone.
    void AddCapabilityMarker();
    // A buddy's capability list (SNAC 3/0x000B) names the system; edition 0
    // or 1 tells which of its capabilities.
    bool FindCapabilityMarker(int& edition);
    // Zeroes the buddy's external address and direct-connection block of a
    // user-online notification.
    void ScrubUserOnline();

    bool GetMessageBytes(std::string& out, int part) { return frame.GetMessageBytes(out, part); }
    bool SetMessageBytes(const std::string& text) { return frame.SetMessageBytes(text); }
    const unsigned char* GetTlvValue(int offset, int& length) const
    {
        return frame.GetTlvValue(offset, length);
    }

    oscarFrame& Frame() { return frame; }
    const oscarFrame& Frame() const { return frame; }
    uint16_t GetSequence() const { return frame.GetSequence(); }
    void SetSequence(uint16_t value) { frame.SetSequence(value); }

private:
    oscarFrame frame;
    // A builder refused its input: nothing may be written.
    bool unusable;
};

#endif
