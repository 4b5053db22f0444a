// The state of one conversation between the local user of a client connection
// and one peer (or one group of peers): the parties, the participants with
// their crypto levels, the negotiation under way, the keys agreed so far, the
// messages held until a key exists, and the detection of a local client that
// already speaks the control protocol itself.
//
// A conversation is used by the session thread of its owner. The exception is
// the pair of relay queues, into which another session's thread may queue;
// they are guarded by one mutex that is never held while a held message is
// parsed or written.
#ifndef VORN_ENGINE_SESSIONDATA_H
#define VORN_ENGINE_SESSIONDATA_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>
#include <cryptopp/randpool.h>

#include "engine/asymnegotiator/asymnegotiator.h"
#include "engine/user.h"
#include "tools/crypto/crypto.h"
#include "tools/text.h"
#include "tools/timeout.h"

class seAbstractMessage;
class seSessionConnection;
class seNickConverter;

// Detection of a local client that speaks the control protocol itself.
enum UnderlayerState
{
    UNDERLAYER_NONE = 0,      // control messages go out at once
    UNDERLAYER_DETECTED = 1,  // the client speaks it: the system's own layer is off
    UNDERLAYER_WAITING = 2    // detection running: control messages wait in delayedQueue
};

// Seconds a conversation waits for the peer's answer to its encryption request.
constexpr int SESSION_REQUEST_TIMEOUT = 12;
// Seconds control messages wait for a local client's own control message.
constexpr int SESSION_UNDERLAYER_WAIT = 3;
// Seconds during which group notices are told apart as one burst.
constexpr int SESSION_CHAT_GROUP_WINDOW = 8;
// Most messages one relay queue holds; a fuller queue is released as if the
// request had timed out, so a peer that never answers cannot grow it forever.
constexpr size_t SESSION_QUEUE_CAP = 256;
// Most control messages held while the underlayer detection waits; reaching
// it ends the wait early.
constexpr size_t SESSION_DELAYED_CAP = 64;
// Most participants one conversation records; every join names one, and the
// server, not this system, decides how many joins come.
constexpr size_t SESSION_USER_CAP = 1024;
// Most keys one conversation keeps: each fresh negotiation adds one, and the
// oldest that is not the current key goes first.
constexpr size_t SESSION_KEY_CAP = 16;

// One key of a conversation; owns its cipher objects.
struct seKeyTableEntry
{
    seKeyTableEntry(uint64_t keyNum, CryptoPP::BlockCipher* encryptor,
                    CryptoPP::BlockCipher* decryptor, int level, int symId, int asymId);
    ~seKeyTableEntry();
    seKeyTableEntry(const seKeyTableEntry&) = delete;
    seKeyTableEntry& operator=(const seKeyTableEntry&) = delete;

    uint64_t keyNum;
    int asymId;  // negotiator kind that produced it
    int symId;   // cipher id
    int level;   // CryptoLevel
    CryptoPP::BlockCipher* encryptor;
    CryptoPP::BlockCipher* decryptor;
};

// The key table, in installation order; owns its entries.
using seBTList = std::vector<std::unique_ptr<seKeyTableEntry>>;
// Held messages, oldest first; owns them.
using seQueuedMessageList = std::deque<std::unique_ptr<seAbstractMessage>>;
// Participants by exact (case-sensitive) name; owns them.
using seUserMap = std::map<std::string, std::unique_ptr<seUser>>;

class seSessionData : public seNegotiatorRequestForwarder,
                      public seNegotiatorEventListener,
                      public seKeyLookup
{
public:
    // owner may be null (then nothing can be sent and no prefix is kept).
    explicit seSessionData(seSessionConnection* owner);
    virtual ~seSessionData();

    seSessionData(const seSessionData&) = delete;
    seSessionData& operator=(const seSessionData&) = delete;

    // --- Negotiation driving ---------------------------------------------

    // A negotiator's control text: sent like every other control text.
    bool ForwardRequest(const std::string& request) override;
    // Has the owner wrap the control text in a message of its network and
    // sends it (or holds it while the underlayer detection waits).
    virtual bool SendRequest(const std::string& text, bool flag);
    // Takes ownership of the message; writes it toward the server, holds it
    // or drops it by the underlayer state.
    bool SendControlMessage(seAbstractMessage* message);
    void OnNegotiatorEvent(int event, uint64_t value, const char* text) override;
    // Hands the header lines of an incoming text to the negotiator, starting
    // it on first use, and acts on its outcome.
    void PassToNegotiator(const std::string& headers);
    // Finishes the negotiation when the negotiator is established, drops a
    // failed group negotiator, or falls back to the next negotiator kind.
    void AdvanceNegotiation();
    // Writes the notice for the peer's new level and records the level.
    void NotifyCryptoLevel(int level, bool group, int error);
    void LogEventNotification(int number, const std::string& notice);
    // A current participant of a conversation with more than one.
    bool IsGroupParticipant(const std::string& name) override;
    // The current key came from a confirmed negotiation of level 2 or more.
    bool HoldsAgreedKey();
    // A one-to-one conversation that settled, with no negotiation under way:
    // a new request from its peer means the peer's side lost it (a restart, a
    // reconnect), and a fresh negotiation may start.
    bool CanRenegotiate();
    // Drops a fresh negotiation that failed and goes on with the agreed key:
    // what the peer sends must not take a conversation below what it agreed.
    void ResumeAgreedKey();
    // A key negotiation with the peer is under way: a negotiator (made when
    // we answered the peer's request, or took its reply to ours) has neither
    // settled nor run out of time, or our own key request is out and its
    // answer still awaited. Neither has a key or held texts to show for it
    // yet, so a table that makes room must not take such a conversation.
    bool NegotiationUnderWay() const;
    // Notes that the control text, on its way out, is our own key request.
    void NoteKeyRequest(const std::string& text);
    // The control text's header block asks for a key ("CryptoRequest", or
    // "MultiCryptoRequest" in a group).
    static bool IsKeyRequest(const std::string& headers);

    // --- Timers and readiness --------------------------------------------

    int GetTextFormat() const { return textFormat; }
    void StartRequestTimeout();
    bool IsRequestTimeoutArmed() const;
    // Held messages may leave: no request pending, its timer ran out, an
    // underlayer was detected, or a relay queue reached its cap.
    bool IsReadyToRelay() const;
    // A new message of this direction may go out now without overtaking a
    // held one: ready, and nothing of that direction held or being flushed.
    bool CanPassDirectly(bool toClient);

    // --- Queues ----------------------------------------------------------

    // The queue takes ownership.
    void QueueMessage(seAbstractMessage* message, bool toClient);
    bool IsQueueEmpty(bool toClient);
    // Parses and writes every held message of one direction, in order, and
    // deletes them. Always true.
    bool FlushQueue(bool toClient);
    // Ends the underlayer detection once its wait ran out and sends the
    // delayed control messages. Always true.
    bool CheckUnderlayerWait();
    // The local client sent its own control message: the system's layer goes
    // off for this conversation and the delayed control messages are dropped
    // (the caller logs the detection).
    void DisableLayerForUnderlayer();

    // --- Participants ----------------------------------------------------

    seUser* FindUser(const std::string& name);
    bool HasUser(const std::string& name) { return FindUser(name) != nullptr; }
    int GetUserCount() const { return static_cast<int>(users.size()); }
    int GetUserLevel(const std::string& name);
    // Creates the participant (its answer timer starts now) when absent.
    seUser* SetUserLevel(const std::string& name, int level);
    int GetPeerLevel() { return GetUserLevel(peer); }
    void SetPeerLevel(int level) { SetUserLevel(peer, level); }
    int GetUserValue(const std::string& name);
    void SetUserValue(const std::string& name, int value);
    bool PeerHasVia();
    void SetPeerVia(const std::string& via);
    void RemoveUser(const std::string& name);
    void RemovePeer() { RemoveUser(peer); }
    void ResetUserLevels();
    void CheckUserTimeouts();
    // Clears every participant's nick prefix and deletes the participants.
    // The destructor does it too; an owner may call it first, while the whole
    // conversation is still intact, since it calls back into the owner.
    void ReleaseUsers();

    // --- Nick prefixes (through the owner's nickname converter) ----------

    bool SetUserPrefix(const std::string& user, const std::string& prefix);
    bool GetUserPrefix(const std::string& user, std::string& out);
    bool SetPeerPrefix(const std::string& prefix) { return SetUserPrefix(peer, prefix); }
    bool GetPeerPrefix(std::string& out) { return GetUserPrefix(peer, out); }
    seNickConverter* GetNickConverter() const;

    // --- Key table -------------------------------------------------------

    CryptoPP::BlockCipher* GetEncryptor(uint64_t keyNum) override;
    CryptoPP::BlockCipher* GetDecryptor(uint64_t keyNum) override;
    CryptoPP::RandomNumberGenerator* GetRandomPool() override { return randomPool.get(); }
    int GetKeyLevel(uint64_t keyNum);
    CryptoPP::BlockCipher* GetCurrentEncryptor() { return GetEncryptor(currentKeyNum); }
    CryptoPP::BlockCipher* GetCurrentDecryptor() { return GetDecryptor(currentKeyNum); }
    seKeyTableEntry* FindKey(uint64_t keyNum);
    const seBTList& GetKeyTable() const { return keyTable; }

    // Whether a name a peer gave ("Rcpt") is this conversation's local user;
    // a network whose names compare without regard to case or blanks says so
    // here.
    virtual bool IsLocalUser(const std::string& name) const { return name == localUser; }

    seSessionConnection* GetOwner() const { return owner; }
    seAbstractAsymNegotiator* GetNegotiator() const { return negotiator; }
    size_t GetDelayedCount() const { return delayedQueue.size(); }

    // Read and written directly by the engine and the network modules.
    std::unique_ptr<CryptoPP::RandomPool> randomPool;
    std::string serviceName;
    std::string localUser;
    std::string peer;
    uint64_t incomingKeyNum;
    uint64_t currentKeyNum;
    int incomingLevel;
    int finished;
    int negotiatedLevel;
    int symId;
    int asymId;
    int textFormat;
    stTimeout requestTimer;
    bool peerSilent;
    bool layerOn;
    seSessionConnection* owner;
    seAbstractAsymNegotiator* negotiator;
    stTimeout chatGroupWindow;
    stTimeout idleTimer;
    stTimeout underlayerWait;
    int underlayerState;
    bool firstBannerOutDone;
    bool firstBannerInDone;
    // Control messages held while the underlayer detection waits; used by the
    // owner's session thread only.
    seQueuedMessageList delayedQueue;

protected:
    // Sends the delayed control messages toward the server, in order.
    void SendDelayedMessages();

    seUserMap users;
    seBTList keyTable;

private:
    seQueuedMessageList& Queue(bool toClient) { return toClient ? toClientQueue : toServerQueue; }
    // One log line for each message of a queue that is deleted unsent.
    void LogUnsent(const seQueuedMessageList& queue, const char* direction);

    seQueuedMessageList toServerQueue;
    seQueuedMessageList toClientQueue;
    std::mutex queueMutex;  // guards the two relay queues and the flags below
    bool flushing[2];       // a flush of that direction (index toClient) is running
    std::atomic<bool> queueFull;
    // Our own key request went out; its answer is awaited while the request
    // timer runs.
    bool keyRequestSent = false;
};

#endif
