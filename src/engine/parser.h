// The control-message layer of one conversation: the system's own control
// messages ("text/x-tormel" blocks hidden in instant messages), the banners and
// encryption of outgoing texts, and the reading and decryption of incoming ones.
//
// A parser belongs to one session connection and works on one conversation at a
// time; the networks that keep several conversations point it at the right one
// around each crypt step.
#ifndef VORN_ENGINE_PARSER_H
#define VORN_ENGINE_PARSER_H

#include <string>

#include "engine/message.h"

class seSessionData;
class stDataBuffer;

// The software that every control message and encrypted text names in "Via".
extern const char* const VORN_VIA_TEXT;

// What the encryption of an outgoing text came to.
enum EncryptResult
{
    ENCRYPT_PLAIN = 0,       // no key, or nothing to encrypt: left as it is
    ENCRYPT_DONE = 1,        // encrypted and marked
    ENCRYPT_NO_CIPHER = -1,  // keyed, but the key has no cipher object
    ENCRYPT_FAILED = -2,     // keyed, but the encryption failed
    ENCRYPT_UNMARKED = -3,   // keyed, but the header block cannot take the marks
    ENCRYPT_NUL = -4         // keyed, but the text holds a NUL
};

class seParser
{
public:
    explicit seParser(seSessionData* data);
    // Does not delete the conversation.
    virtual ~seParser();

    seParser(const seParser&) = delete;
    seParser& operator=(const seParser&) = delete;

    // Banners and encryption of one outgoing text message: 0, or RELAY_DROP
    // (logged) when a text that should leave encrypted cannot, so that it
    // never leaves in plain.
    virtual RelayFlags ProcessOutgoing(seAbstractMessage* message);
    // Control messages, decryption, replacement texts, banners, colour and
    // the peer's prefix of one incoming text message.
    virtual RelayFlags ProcessIncoming(seAbstractMessage* message);
    // The template with "${version}", "${status}" and then "${message}" filled.
    virtual std::string ExpandTemplate(const std::string& templ, const std::string& message);

    void SetSessionData(seSessionData* data) { sessionData = data; }
    seSessionData* GetSessionData() const { return sessionData; }

    // Outgoing: marks and encrypts a text or, in place, binary data of
    // unchanged length. An EncryptResult; on a failure the text and the header
    // block are left as they were. The encrypted form of a text ends at a NUL,
    // so a keyed text that holds one is refused whole.
    int EncryptText(std::string& headers, std::string& text);
    int EncryptBuffer(std::string& headers, stDataBuffer& body, bool inPlace);
    // Why a text was not encrypted, for a log line.
    static const char* EncryptFailureText(int result);

    // Incoming: reads the header block and decrypts or replaces the body.
    RelayFlags ParseIncomingText(std::string& headers, std::string& text);
    RelayFlags ParseIncoming(const std::string& headers, stDataBuffer& body, bool inPlace);
    // True when there is no current key, or "Auth" proves the peer holds it.
    bool VerifySessionEndAuth(const std::string& headers);
    bool VerifyCryptoLevelDroppedAuth(const std::string& headers);

    // Senders of the engine's control messages. A recipient (null: the peer)
    // or peer name holding a line break is refused, so it cannot add header
    // lines. False when nothing was sent.
    bool SendCryptoRequest(const char* recipient = nullptr);
    bool SendCryptoRequest(const std::string& recipient) { return SendCryptoRequest(recipient.c_str()); }
    bool SendCryptoReply();
    bool SendErrorMessage();
    bool SendSessionEndMessage();
    bool SendCryptoLevelDroppedMessage();

protected:
    // Answers a "CryptoRequest" (sym and asym its offered lists) with a new
    // negotiator and "CryptoReply". again: the conversation settled before,
    // so the negotiation starts afresh, and an offer below the agreed level
    // is refused with "CipherNotAvailable".
    void AnswerCryptoRequest(const std::string& sym, const std::string& asym, bool again);
    // Logs why a text of the conversation is not forwarded and tells the
    // session; RELAY_DROP.
    RelayFlags Withhold(seAbstractMessage* message, const char* reason);
    // Logs the sender's first line, sends, and logs its second line on success.
    bool SendControl(const char* sender, const std::string& text, bool flag);
    // A configured replacement text in the conversation's text format, with
    // "${message}" (when fill is true) replaced by the received bytes as they are.
    std::string Replacement(int which, bool fill, const std::string& message);
    // Wraps a text in the configured banner and, for the first text of the
    // conversation in that direction, in the first banner too. Toward the
    // client the banners come in the client's text format.
    std::string ApplyBanners(const std::string& text, int banner, int firstBanner, bool& firstDone,
                             bool toClient);

    seSessionData* sessionData;
};

#endif
