// Key negotiators: the common frame of every negotiation between the instances
// of a conversation, and the two interfaces through which a negotiator talks to
// its owner (the conversation state implements both).
//
// A negotiator never touches a socket or a message: it sends whole control
// texts through its forwarder and reports what it learnt through events.
#ifndef VORN_ENGINE_ASYMNEGOTIATOR_ASYMNEGOTIATOR_H
#define VORN_ENGINE_ASYMNEGOTIATOR_ASYMNEGOTIATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>

#include "tools/timeout.h"

enum NegotiatorState
{
    NEGOTIATOR_NEGOTIATING = 0,
    NEGOTIATOR_ESTABLISHED = 1,
    NEGOTIATOR_FAILED = 2
};

enum NegotiatorError
{
    NEGOTIATOR_ERROR_NONE = -1,
    NEGOTIATOR_ERROR_TIMEOUT = 1,      // no progress within NEGOTIATOR_TIMEOUT seconds
    NEGOTIATOR_ERROR_PUBLIC_KEY = 2,   // bad "PublicKeyExchange"
    NEGOTIATOR_ERROR_STATE = 3,        // bad "State"
    NEGOTIATOR_ERROR_SESSION_KEY = 4   // bad "SessionKey"
};

// Events a negotiator reports to its listener (value, text):
enum NegotiatorEvent
{
    NEGOTIATOR_EVENT_ESTABLISHED = 1,  // level, peer
    NEGOTIATOR_EVENT_KEY_READY = 5,    // 0, null: file GetKeyNum/GetEncryptor/GetDecryptor
    NEGOTIATOR_EVENT_LEVEL = 6,        // level, null
    NEGOTIATOR_EVENT_KEY_NUM = 7,      // key number, null: the current outgoing key
    NEGOTIATOR_EVENT_FAILED = 8,       // NegotiatorError, peer
    NEGOTIATOR_EVENT_NONE = 9,         // ignored
    NEGOTIATOR_EVENT_USER_VALUE = 10   // a value, the participant's name
};

// Seconds a negotiator may go without progress before it fails.
const int NEGOTIATOR_TIMEOUT = 10;

// Sends one complete control text (envelope included) to the conversation's peer.
class seNegotiatorRequestForwarder
{
public:
    virtual bool ForwardRequest(const std::string& message) = 0;

protected:
    ~seNegotiatorRequestForwarder() = default;
};

// Receives a negotiator's events; text may be null.
class seNegotiatorEventListener
{
public:
    virtual void OnNegotiatorEvent(int event, uint64_t value, const char* text) = 0;
    // Whether the named user is a current participant of a group conversation,
    // the only one who may be handed the conversation's key: in a one-to-one
    // conversation the peer already holds it, and whoever else asks for it
    // must not have it.
    virtual bool IsGroupParticipant(const std::string& /*name*/) { return false; }

protected:
    ~seNegotiatorEventListener() = default;
};

class seAbstractAsymNegotiator
{
public:
    // symCipherId -1: no cipher, no key buffer. localUser and service may be null.
    seAbstractAsymNegotiator(const char* name, int level, int symCipherId,
                             const char* localUser, const char* service);
    // Deletes the cipher objects unless they were handed over (SetOwnsCiphers(false)).
    virtual ~seAbstractAsymNegotiator();

    seAbstractAsymNegotiator(const seAbstractAsymNegotiator&) = delete;
    seAbstractAsymNegotiator& operator=(const seAbstractAsymNegotiator&) = delete;

    virtual std::string GetInfo();
    // A participant left the conversation.
    virtual void OnUserLeft(const std::string& user);

    // Sends the opening messages (group or pair); returns the NegotiatorState.
    int Start();
    // One incoming message's header lines; returns the NegotiatorState.
    int Process(const std::string& headers);
    // The state after re-evaluating the subclass's progress and the timer.
    int GetState();
    // Fails a negotiator that is still negotiating after its deadline.
    int CheckTimeout();

    void SetGroup(bool value) { group = value; }
    void SetReply(bool value) { reply = value; }
    void SetOwnsCiphers(bool value) { ownsCiphers = value; }
    void SetPeer(const std::string& user) { peer = user; }
    void SetRequestForwarder(seNegotiatorRequestForwarder* value) { forwarder = value; }
    void SetEventListener(seNegotiatorEventListener* value) { listener = value; }

    bool IsGroup() const { return group; }
    bool IsReply() const { return reply; }
    bool IsStarted() const { return started; }

    // The negotiated key's cipher objects (still owned by the negotiator until
    // SetOwnsCiphers(false)); null until a key exists.
    CryptoPP::BlockCipher* GetEncryptor() const { return encryptor; }
    CryptoPP::BlockCipher* GetDecryptor() const { return decryptor; }

    const char* GetName() const { return name.c_str(); }
    int GetError() const { return error; }
    int GetLevel() const { return level; }
    int GetKeyLength() const { return keyLength; }
    int GetSymCipherId() const { return symCipherId; }
    uint64_t GetKeyNum() const { return keyNum; }

protected:
    virtual void OnStarted() = 0;
    virtual void StartGroup() = 0;
    virtual void StartPair() = 0;
    virtual void OnStateMessage(const std::string& headers) = 0;
    virtual void OnGroupMessage(const std::string& headers) = 0;
    virtual void OnPairMessage(const std::string& headers) = 0;
    virtual void OnEstablishedMessage(const std::string& headers) = 0;
    virtual void UpdateState();

    // Wraps a non-empty payload (header lines without a final line end) in the
    // control envelope, leaves the whole text in payload and forwards it.
    void SendControlBlock(std::string& payload);
    void SendEvent(int event, uint64_t value, const char* text);
    // Auth state hash over text (the negotiator's name when null) with the
    // encryptor, and its check with the decryptor.
    std::string MakeAuthState(const char* text);
    bool VerifyAuthState(const std::string& token, const char* text);

    CryptoPP::BlockCipher* encryptor;
    CryptoPP::BlockCipher* decryptor;
    bool ownsCiphers;
    bool group;
    bool started;
    bool reply;
    int symCipherId;
    int state;
    int receiveState;
    int sendState;
    int keyLength;
    int error;
    int level;
    uint64_t keyNum;
    std::vector<unsigned char> keyBuffer;  // keyLength bytes; empty without cipher
    stTimeout timeout;
    std::string name;
    std::string peer;
    std::string localUser;
    std::string service;
    seNegotiatorRequestForwarder* forwarder;
    seNegotiatorEventListener* listener;
};

#endif
