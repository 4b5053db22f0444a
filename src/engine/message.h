// The engine's view of one protocol message, and its own raw-chunk message.
//
// Every network derives its message class from seAbstractMessage and answers
// these questions for its own wire format; the relay step, the conversation and
// the control-message layer use nothing else of a message.
#ifndef VORN_ENGINE_MESSAGE_H
#define VORN_ENGINE_MESSAGE_H

#include <memory>
#include <string>

class stSocket;
class seNickConverter;

// Answer of the filter and crypt hooks and of the parser for one relayed
// message: a bit set, 0 meaning "forward it unchanged".
using RelayFlags = int;

constexpr RelayFlags RELAY_DROP = 0x001;            // do not forward now (deleted unless handed over)
constexpr RelayFlags RELAY_CLOSE = 0x002;           // close the side the message came from
constexpr RelayFlags RELAY_NOT_NEGOTIATOR = 0x008;  // the header block is not for the negotiator
constexpr RelayFlags RELAY_QUEUE = 0x010;           // hold it in the conversation until it is ready
constexpr RelayFlags RELAY_CONTROL = 0x040;         // a control message of the system's own protocol
constexpr RelayFlags RELAY_HANDED_OVER = 0x080;     // a hook took it over: the relay must not touch it
constexpr RelayFlags RELAY_SESSION_CLOSED = 0x100;  // an authenticated "SessionClosed" arrived

class seAbstractMessage
{
public:
    seAbstractMessage() = default;
    virtual ~seAbstractMessage() = default;

    // Reads exactly one whole message from the socket; false when the
    // connection closed, a read came back short or the data is no message.
    virtual bool Read(stSocket* socket, bool fromClient) = 0;
    // Writes the whole message; false on any failure.
    virtual bool Write(stSocket* socket, bool toServer) = 0;
    // Logs the message between the frame lines of a traffic dump.
    virtual void Dump() = 0;
    // True makes the relay shut the side it came from after forwarding it.
    virtual bool IsSessionEnd() = 0;
    // The message carries conversation text.
    virtual bool IsTextMessage() = 0;
    // The peer left the conversation or went offline.
    virtual bool IsPeerLeaving() = 0;
    // Only such messages reach a network's crypt hook.
    virtual bool NeedsCrypt();
    // A server message telling the client to connect elsewhere.
    virtual bool IsServerRedirect();
    // Puts the system's own host:port into a redirect.
    virtual void SetRedirectAddress(const std::string& hostPort);
    // The host:port that a redirect names.
    virtual std::string GetRedirectAddress();
    virtual bool GetText(std::string& text) = 0;
    // Replaces the visible text. True when the message now carries it; false
    // (the refusal logged, the message unchanged) when it cannot.
    virtual bool SetText(const std::string& text) = 0;
    // The hidden control header block (empty when none) and the visible
    // text; false when the message has no text part or it cannot be read.
    virtual bool GetHeadersAndText(std::string& headers, std::string& text) = 0;
    // Puts a header block and a text into the message; true when the message
    // now carries both, false (the refusal logged, the message unchanged)
    // when it cannot. A text that should leave encrypted is never forwarded
    // after a false answer.
    virtual bool SetHeadersAndText(const std::string& headers, const std::string& text) = 0;
    // Removes the system's control header lines before the client sees it.
    virtual void StripControlHeaders() = 0;
    virtual std::string GetLocalUser() = 0;
    virtual std::string GetPeerUser() = 0;
    // Makes an empty message a message from localUser to peer carrying the
    // control text, ready to be written to the server.
    virtual void BuildControlMessage(const std::string& localUser, const std::string& peer,
                                     const std::string& controlText, bool flag) = 0;
    virtual void BuildTextMessage(const std::string& localUser, const std::string& peer,
                                  const std::string& text, bool flag) = 0;
    // Colours the visible text by the crypto level that decrypted it.
    virtual void Colorize(int cryptoLevel);
    // Rewrites nicknames before the message is written; converter may be null.
    virtual void ConvertNicks(seNickConverter* converter, bool toServer,
                              const std::string& localUser);

    // The configured colour (0xRRGGBB) for a crypto level.
    int GetLevelColor(int cryptoLevel);

    seAbstractMessage(const seAbstractMessage&) = delete;
    seAbstractMessage& operator=(const seAbstractMessage&) = delete;
};

// A raw chunk of whatever has arrived, up to 64 KiB, relayed unchanged
// (pass-through sessions). Nothing on the wire shows the chunk size, so one
// pass moves as much as the link has delivered.
class seGenericMessage : public seAbstractMessage
{
public:
    static constexpr unsigned MAX_LENGTH = 64 * 1024;
    // A chunk up to this size needs no buffer of its own: most chunks of a
    // conversation are small, and a quiet session then holds no large one.
    static constexpr unsigned SMALL_LENGTH = 1024;

    seGenericMessage();

    bool Read(stSocket* socket, bool fromClient) override;
    bool Write(stSocket* socket, bool toServer) override;
    void Dump() override;
    bool IsSessionEnd() override;
    bool IsTextMessage() override;
    bool IsPeerLeaving() override;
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

    const unsigned char* GetData() const { return large ? large.get() : small; }
    unsigned GetLength() const { return length; }

protected:
    unsigned char small[SMALL_LENGTH];
    // A chunk longer than SMALL_LENGTH.
    std::unique_ptr<unsigned char[]> large;
    unsigned length;
};

#endif
