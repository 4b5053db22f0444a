// One MSN command: a command line ending "\r\n" and, for "MSG" and "QRY", the
// payload whose byte count token 3 announces.
//
// The relay creates one per read, reads it from the client or the server,
// asks what kind of message it is, lets the hooks rewrite it and writes it to
// the other side with its payload length recomputed.
#ifndef VORN_ENGINE_MSN_MSN_MESSAGE_H
#define VORN_ENGINE_MSN_MSN_MESSAGE_H

#include <string>

#include "engine/message.h"
#include "engine/msn/msn_protocol.h"
#include "tools/databuffer.h"

class msnMessage : public seAbstractMessage
{
public:
    msnMessage();
    ~msnMessage() override;

    bool Read(stSocket* socket, bool fromClient) override;
    bool Write(stSocket* socket, bool toServer) override;
    void Dump() override;
    bool IsSessionEnd() override;
    bool IsTextMessage() override;
    bool IsPeerLeaving() override;
    bool NeedsCrypt() override;
    bool IsServerRedirect() override;
    void SetRedirectAddress(const std::string& hostPort) override;
    std::string GetRedirectAddress() override;
    bool GetText(std::string& text) override;
    bool SetText(const std::string& text) override;
    bool GetHeadersAndText(std::string& headers, std::string& text) override;
    bool SetHeadersAndText(const std::string& headers, const std::string& text) override;
    void StripControlHeaders() override;
    std::string GetLocalUser() override;
    std::string GetPeerUser() override;
    void BuildControlMessage(const std::string& localUser, const std::string& peer,
                             const std::string& controlText, bool flag) override;
    void BuildTextMessage(const std::string& localUser, const std::string& peer,
                          const std::string& text, bool flag) override;
    // Sets the font header of an incoming text to the colour of its level.
    void Colorize(int cryptoLevel) override;
    // Decorates contacts' nicknames toward the client and puts back the
    // server's nicknames toward the server.
    void ConvertNicks(seNickConverter* converter, bool toServer,
                      const std::string& localUser) override;

    // Token accessors on the command line.
    std::string GetParam(int index) const;
    // Nothing happens when the token does not exist.
    void SetParam(int index, const std::string& value);
    // Token 0 equals name (case-sensitive); false for a null name.
    bool IsCommand(const char* name) const;
    // The line must carry its own "\r\n".
    void SetCommandLine(const std::string& text);
    static void LowerCase(std::string& text);
    // "MSG" and "QRY": the value of token 3 (saturated at the int range);
    // 0 for every other command.
    int GetPayloadLength() const;
    // "MSG" and "QRY": token 3 := the payload's byte count.
    void UpdatePayloadLength();

    // "XFR ... SB" and "RNG", in either direction.
    bool IsSwitchboardRedirect() const;
    // "MSG" whose "Content-Type" is exactly "application/x-msnmsgrp2p".
    bool IsP2PMessage() const;
    // The switchboard cookie the line carries, "" when none.
    std::string GetCKI() const;
    // Why the kind of this "MSG" cannot be told for sure, or null when it
    // can: its header block is whole (found before any NUL, every line ended
    // by "\r\n") with exactly one "Content-Type" line, a typing notice carries
    // no text and a peer-to-peer body is a whole frame. A message that fails
    // may hold a text that a reader other than this one would show.
    const char* GetPayloadFault() const;

    // The payload's header block, the frame's data and its 48-byte header;
    // false, nothing written, unless this is a peer-to-peer message whose
    // body is a whole frame.
    bool SplitP2P(std::string& headers, stDataBuffer& data, unsigned char* frameHeader) const;
    // Puts new data into the frame (size words adjusted, footer kept) and the
    // header block in front of it; false, nothing changed, unless the current
    // body is a whole frame of a peer-to-peer message.
    bool RebuildP2P(const std::string& headers, const stDataBuffer& data);

    const std::string& GetLine() const { return line; }
    const stDataBuffer& GetPayload() const { return payload; }
    void SetPayload(const stDataBuffer& bytes) { payload = bytes; }
    bool IsFromServer() const { return fromServer; }
    void SetFromServer(bool server) { fromServer = server; }

private:
    // The "Content-Type" value of the payload's header block.
    std::string GetContentType() const;

    bool fromServer;
    std::string line;
    stDataBuffer payload;
};

#endif
