/*
 * Keeps the state of one conversation and moves its messages along. While an encryption request
 * awaits its answer, relay messages of each direction are queued under queueMutex. FlushQueue
 * later takes each batch out under the lock, installs this object as the owner's parser session
 * data and parses and writes the messages without the lock. Negotiator control texts go through
 * SendRequest and SendControlMessage, which hold them in delayedQueue while underlayer detection
 * waits; CheckUnderlayerWait or the delayed cap sends them, and DisableLayerForUnderlayer drops
 * them. PassToNegotiator feeds incoming headers to the negotiator, whose events return through
 * OnNegotiatorEvent to file keys, record levels and write notices, while AdvanceNegotiation falls
 * back from one negotiator kind to the next.
 */
#include "engine/sessiondata.h"

#include <utility>

#include "engine/message.h"
#include "engine/nickconverter.h"
#include "engine/parser.h"
#include "engine/sessionconnection.h"
#include "tools/config.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/symcipher.h"
#include "tools/log.h"
#include "tools/mime.h"

namespace
{

// Read on every call: the configuration may be loaded after a conversation
// object exists (tests), and it never changes once the server runs.
bool UnderlayerDetectionAllowed()
{
    // With no configuration loaded, detection is allowed; otherwise the parameter decides, with
    // true passed as its fallback.
    return g_config == nullptr ||
           g_config->GetBoolParameter(NETWORK_GLOBAL, PARAM_ALLOWUNDERLAYERVORNFLOW, true);
}

// Only the first "%s" is replaced, and a format without one comes back unchanged. A "%s" inside
// the subject is not expanded, since the search ran before the insertion. For example, "*** DH %s
// ***" with subject "peer1" gives "*** DH peer1 ***".
std::string FillSubject(const char* format, const std::string& subject)
{
    // The notice formats hold one "%s"; the subject is inserted as bytes.
    std::string out(format);
    size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, subject);
    return out;
}

}  // namespace

// --- Key table entry --------------------------------------------------------

seKeyTableEntry::seKeyTableEntry(uint64_t num, CryptoPP::BlockCipher* enc,
                                 CryptoPP::BlockCipher* dec, int lvl, int sym, int asym)
    : keyNum(num), asymId(asym), symId(sym), level(lvl), encryptor(enc), decryptor(dec)
{
}

// The entry deletes the cipher pointers it was given, and copying is disabled so that no second
// entry deletes them again.
seKeyTableEntry::~seKeyTableEntry()
{
    delete encryptor;
    delete decryptor;
}

// --- Construction and destruction -------------------------------------------

seSessionData::seSessionData(seSessionConnection* sessionOwner)
    : randomPool(CreateRandomPool()),
      incomingKeyNum(0),
      currentKeyNum(0),
      incomingLevel(CRYPTO_LEVEL_NONE),
      finished(0),
      negotiatedLevel(CRYPTO_LEVEL_PENDING),
      symId(-1),
      asymId(-1),
      textFormat(TEXT_FORMAT_PLAIN),
      requestTimer(0),
      peerSilent(true),
      layerOn(true),
      owner(sessionOwner),
      negotiator(nullptr),
      chatGroupWindow(0),
      idleTimer(0),
      underlayerWait(0),
      underlayerState(UnderlayerDetectionAllowed() ? UNDERLAYER_WAITING : UNDERLAYER_NONE),
      firstBannerOutDone(false),
      firstBannerInDone(false),
      flushing{false, false},
      queueFull(false)
{
}

seSessionData::~seSessionData()
{
    // The participants go first: clearing their prefixes calls back into the
    // owner, which must find the rest of the conversation still whole.
    ReleaseUsers();
    delete negotiator;
    negotiator = nullptr;
    // The queues delete their held messages unsent, each said in the log: the
    // user was not told that they did not go. The key table deletes its
    // entries and with them the cipher objects.
    LogUnsent(toServerQueue, "to");
    LogUnsent(toClientQueue, "from");
}

// Each line names the service, whether the message is a text, the direction ("to" for the server
// queue, "from" for the client queue) and the peer; the queues' unique_ptrs delete the messages
// afterwards.
void seSessionData::LogUnsent(const seQueuedMessageList& queue, const char* direction)
{
    for (const std::unique_ptr<seAbstractMessage>& message : queue)
        LOG_MSG(LOG_ERROR, "%s: %s %s '%s' not forwarded: its conversation ended while it waited "
                           "for the key\n",
                serviceName.c_str(), message->IsTextMessage() ? "text" : "message", direction,
                peer.c_str());
}

void seSessionData::ReleaseUsers()
{
    // Takes the first remaining entry on each round instead of iterating, because SetUserPrefix
    // calls into the owner, which may erase participants and so invalidate any iterator held
    // across the call.
    while (!users.empty())
    {
        // Copied by value: the map node holding the key may be erased during the callback.
        std::string name = users.begin()->first;
        SetUserPrefix(name, "");
        // The callback may have removed the participant itself.
        auto again = users.find(name);
        if (again != users.end())
            users.erase(again);
    }
}

// --- Timers and readiness ----------------------------------------------------

void seSessionData::StartRequestTimeout()
{
    // A zero timeout means disarmed, as IsRequestTimeoutArmed checks; negotiation outcomes set it
    // back to 0 to release held messages.
    requestTimer.SetTimeout(SESSION_REQUEST_TIMEOUT);
}

bool seSessionData::IsRequestTimeoutArmed() const
{
    return requestTimer.GetTimeout() != 0;
}

bool seSessionData::IsReadyToRelay() const
{
    // The checks run in order: no armed timer, a detected underlayer, a full queue, then expiry.
    if (!IsRequestTimeoutArmed())
        return true;
    if (underlayerState == UNDERLAYER_DETECTED)
        return true;
    // Atomic, because QueueMessage may set it from another session's thread while this reads it
    // without the lock.
    if (queueFull.load())
        return true;
    return requestTimer.IsExpired();
}

bool seSessionData::CanPassDirectly(bool toClient)
{
    if (!IsReadyToRelay())
        return false;
    std::lock_guard<std::mutex> lock(queueMutex);
    // Index 1 is the to-client direction and 0 the to-server one. While a flush runs, its batch
    // has already left the queue, so testing for an empty queue alone would let a new message
    // overtake the batch.
    return Queue(toClient).empty() && !flushing[toClient ? 1 : 0];
}

// --- Queues ------------------------------------------------------------------

void seSessionData::QueueMessage(seAbstractMessage* message, bool toClient)
{
    // A null message is ignored.
    if (message == nullptr)
        return;
    std::lock_guard<std::mutex> lock(queueMutex);
    seQueuedMessageList& queue = Queue(toClient);
    // The deque's unique_ptr takes ownership here, so the caller must not delete the message.
    queue.emplace_back(message);
    // Set once, when either queue reaches SESSION_QUEUE_CAP (the 256th held message), which makes
    // IsReadyToRelay true; only FlushQueue's recount clears it.
    if (queue.size() >= SESSION_QUEUE_CAP && !queueFull.load())
    {
        // Nothing is dropped: the held messages leave as if the request had
        // timed out, on the owner's next pass.
        queueFull.store(true);
        // (Another session's thread may be queueing: touch nothing else here.)
        LOG_MSG(LOG_ERROR, "seSessionData: %u messages held, releasing them\n",
                static_cast<unsigned>(queue.size()));
    }
}

bool seSessionData::IsQueueEmpty(bool toClient)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return Queue(toClient).empty();
}

bool seSessionData::FlushQueue(bool toClient)
{
    // Take the held messages out under the lock, then parse and write them
    // without it: a write may block for a long time, and the parser's
    // callbacks may queue into this very conversation.
    seQueuedMessageList batch;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        bool& running = flushing[toClient ? 1 : 0];
        // A second flush of the same direction (another thread, or a callback
        // of this one) would overtake the messages of the running one.
        if (running)
            return true;
        // The swap moves every held message, in order, into the local batch and leaves this
        // direction's queue empty.
        batch.swap(Queue(toClient));
        running = true;
        // Recounted from both queues, so releasing one full direction does not clear the flag
        // while the other direction is still at its cap.
        queueFull.store(toClientQueue.size() >= SESSION_QUEUE_CAP ||
                        toServerQueue.size() >= SESSION_QUEUE_CAP);
    }

    // With the layer off (the local client speaks the protocol itself) held
    // messages leave as they are, like every other message of the session.
    seParser* parser = owner != nullptr && layerOn ? owner->GetParser() : nullptr;
    // The parser may be serving another conversation. Its session data is saved here and restored
    // after the batch, so that parser callbacks made during this batch act on this conversation.
    seSessionData* previous = parser != nullptr ? parser->GetSessionData() : nullptr;
    if (parser != nullptr)
        parser->SetSessionData(this);

    for (std::unique_ptr<seAbstractMessage>& message : batch)
    {
        // With no parser, the flags stay 0 and every message is written unchanged.
        RelayFlags flags = 0;
        if (parser != nullptr)
            flags = toClient ? parser->ProcessIncoming(message.get())
                             : parser->ProcessOutgoing(message.get());
        // A message flagged RELAY_DROP is deleted unwritten. The flag passed is !toClient, the
        // same true that SendControlMessage passes for the server direction.
        if ((flags & RELAY_DROP) == 0 && owner != nullptr)
            owner->WriteMessage(message.get(), !toClient);
        // Each message is freed as soon as it has been handled, not at the end of the batch.
        message.reset();
    }

    if (parser != nullptr)
        parser->SetSessionData(previous);

    // The flag clears only after the whole batch is written, so CanPassDirectly keeps new messages
    // of this direction queued until then.
    std::lock_guard<std::mutex> lock(queueMutex);
    flushing[toClient ? 1 : 0] = false;
    return true;
}

bool seSessionData::CheckUnderlayerWait()
{
    // Acts only while detection waits and after the first delayed control message has armed the
    // wait.
    if (underlayerState == UNDERLAYER_WAITING && underlayerWait.GetTimeout() != 0 &&
        underlayerWait.IsExpired())
    {
        LOG_MSG(LOG_INFO, "*** no underlayer vorn flow detected, sending queued requests... ***\n");
        // SendDelayedMessages also moves the state to UNDERLAYER_NONE, so this branch fires at
        // most once.
        SendDelayedMessages();
    }
    return true;
}

void seSessionData::SendDelayedMessages()
{
    // The state changes first, so a control message sent while the batch is written goes straight
    // out instead of joining the list being emptied.
    underlayerState = UNDERLAYER_NONE;
    seQueuedMessageList batch;
    batch.swap(delayedQueue);
    for (std::unique_ptr<seAbstractMessage>& message : batch)
    {
        if (owner != nullptr)
            owner->WriteMessage(message.get(), true);
        message.reset();
    }
}

void seSessionData::DisableLayerForUnderlayer()
{
    underlayerState = UNDERLAYER_DETECTED;
    layerOn = false;
    // The held control messages are deleted unsent. While detection stays allowed,
    // SendControlMessage now reports success without writing, and FlushQueue passes held relay
    // messages unparsed because layerOn is false.
    delayedQueue.clear();
}

// --- Participants ------------------------------------------------------------

seUser* seSessionData::FindUser(const std::string& name)
{
    auto it = users.find(name);
    return it != users.end() ? it->second.get() : nullptr;
}

int seSessionData::GetUserLevel(const std::string& name)
{
    seUser* user = FindUser(name);
    // An unknown participant reads as CRYPTO_LEVEL_PENDING, not NONE.
    return user != nullptr ? user->GetLevel() : CRYPTO_LEVEL_PENDING;
}

seUser* seSessionData::SetUserLevel(const std::string& name, int level)
{
    seUser* user = FindUser(name);
    if (user == nullptr)
    {
        // At SESSION_USER_CAP (1024) a new name is refused with nullptr, while existing
        // participants can still change level.
        if (users.size() >= SESSION_USER_CAP)
        {
            LOG_MSG(LOG_ERROR, "conversation full (%u participants), '%s' not added\n",
                    static_cast<unsigned>(users.size()), name.c_str());
            return nullptr;
        }
        user = new seUser(name, "");
        // The map owns the new participant; the returned pointer stays valid until RemoveUser,
        // ReleaseUsers or destruction erases it.
        users[name].reset(user);
    }
    user->SetLevel(level);
    return user;
}

int seSessionData::GetUserValue(const std::string& name)
{
    seUser* user = FindUser(name);
    // Unknown names read as 0, and SetUserValue below ignores them instead of creating a
    // participant.
    return user != nullptr ? user->GetValue() : 0;
}

void seSessionData::SetUserValue(const std::string& name, int value)
{
    seUser* user = FindUser(name);
    if (user != nullptr)
        user->SetValue(value);
}

bool seSessionData::PeerHasVia()
{
    // Both peer helpers act only if the peer is already a participant; neither creates it.
    seUser* user = FindUser(peer);
    return user != nullptr && user->HasVia();
}

void seSessionData::SetPeerVia(const std::string& via)
{
    seUser* user = FindUser(peer);
    if (user != nullptr)
        user->SetVia(via);
}

void seSessionData::RemoveUser(const std::string& name)
{
    // Erasing deletes the seUser, and an absent name does nothing. Unlike ReleaseUsers, this does
    // not clear the nick prefix.
    users.erase(name);
}

void seSessionData::ResetUserLevels()
{
    for (auto& entry : users)
        entry.second->SetLevel(CRYPTO_LEVEL_NONE);
}

void seSessionData::CheckUserTimeouts()
{
    // With an underlayer detected, no timeout notices are written.
    if (underlayerState == UNDERLAYER_DETECTED)
        return;
    for (auto& entry : users)
    {
        seUser* user = entry.second.get();
        if (user->GetLevel() != CRYPTO_LEVEL_PENDING || !user->IsTimedOut())
            continue;
        const char* format = nullptr;
        // With no via, the notice is NO PROXY; with a via and a negotiator, it is RPROXYERR; with
        // a via and no negotiator, nothing is written and the participant stays pending.
        if (!user->HasVia())
            format = "*** NO PROXY %s ***";
        else if (negotiator != nullptr)
            format = "*** RPROXYERR %s ***";
        if (format == nullptr)
            continue;  // examined again on the next pass
        LogEventNotification(1, FillSubject(format, user->GetName()));
        // Moving to NONE takes the participant out of the pending check, so each participant's
        // timeout notice is written once.
        user->SetLevel(CRYPTO_LEVEL_NONE);
    }
}

// --- Nick prefixes -----------------------------------------------------------

seNickConverter* seSessionData::GetNickConverter() const
{
    return owner != nullptr ? owner->GetNickConverter() : nullptr;
}

bool seSessionData::SetUserPrefix(const std::string& user, const std::string& prefix)
{
    seNickConverter* converter = GetNickConverter();
    if (converter == nullptr)
        return false;
    bool result = converter->SetPrefix(user, prefix);
    // owner cannot be null here, since a converter is reached only through it. The owner is told
    // even when SetPrefix returned false.
    owner->OnUserNameChanged(user);
    return result;
}

bool seSessionData::GetUserPrefix(const std::string& user, std::string& out)
{
    seNickConverter* converter = GetNickConverter();
    if (converter == nullptr)
        return false;
    return converter->GetPrefix(user, out);
}

// --- Key table ---------------------------------------------------------------

seKeyTableEntry* seSessionData::FindKey(uint64_t keyNum)
{
    // A linear search over a table kept at SESSION_KEY_CAP entries or fewer; the first entry with
    // the number wins.
    for (std::unique_ptr<seKeyTableEntry>& entry : keyTable)
        if (entry->keyNum == keyNum)
            return entry.get();
    return nullptr;
}

CryptoPP::BlockCipher* seSessionData::GetEncryptor(uint64_t keyNum)
{
    seKeyTableEntry* entry = FindKey(keyNum);
    return entry != nullptr ? entry->encryptor : nullptr;
}

CryptoPP::BlockCipher* seSessionData::GetDecryptor(uint64_t keyNum)
{
    seKeyTableEntry* entry = FindKey(keyNum);
    return entry != nullptr ? entry->decryptor : nullptr;
}

int seSessionData::GetKeyLevel(uint64_t keyNum)
{
    seKeyTableEntry* entry = FindKey(keyNum);
    // An unknown key reads as CRYPTO_LEVEL_NONE.
    return entry != nullptr ? entry->level : CRYPTO_LEVEL_NONE;
}

// --- Sending -------------------------------------------------------------------

bool seSessionData::ForwardRequest(const std::string& request)
{
    // Negotiator text goes out with flag false, through the same path as SendRequest.
    return SendRequest(request, false);
}

bool seSessionData::SendRequest(const std::string& text, bool flag)
{
    // Noted before the owner checks, so keyRequestSent is set even when no message can be built or
    // sent.
    NoteKeyRequest(text);
    if (owner == nullptr)
        return false;
    seAbstractMessage* message = owner->CreateMessage();
    if (message == nullptr)
        return false;
    message->BuildControlMessage(localUser, peer, text, flag);
    // SendControlMessage takes ownership of the message from here on.
    return SendControlMessage(message);
}

bool seSessionData::IsKeyRequest(const std::string& headers)
{
    // Compared exactly, so case variants of these type names are not key requests.
    const std::string type = GetMimeHeader(headers, "MessageType");
    return type == "CryptoRequest" || type == "MultiCryptoRequest";
}

void seSessionData::NoteKeyRequest(const std::string& text)
{
    if (IsKeyRequest(text))
        keyRequestSent = true;
}

bool seSessionData::NegotiationUnderWay() const
{
    // A finished negotiation counts as settled whatever the negotiator or timer shows.
    if (finished == 1)
        return false;
    // A negotiator that makes no progress fails after its own timeout, so a
    // peer that answers once and then falls silent holds no place for long.
    if (negotiator != nullptr)
        return negotiator->GetState() == NEGOTIATOR_NEGOTIATING;
    // Without a negotiator, our request counts only while its timer is armed and unexpired, for
    // example within the 12 seconds of SESSION_REQUEST_TIMEOUT after StartRequestTimeout.
    return keyRequestSent && IsRequestTimeoutArmed() && !requestTimer.IsExpired();
}

bool seSessionData::SendControlMessage(seAbstractMessage* message)
{
    if (message == nullptr)
        return false;
    // Owned from here, so every early return deletes the message; only the waiting branch moves it
    // into delayedQueue.
    std::unique_ptr<seAbstractMessage> owned(message);
    if (UnderlayerDetectionAllowed())
    {
        // With an underlayer detected, the message is deleted unsent but reported as sent.
        if (underlayerState == UNDERLAYER_DETECTED)
            return true;
        if (underlayerState == UNDERLAYER_WAITING)
        {
            LOG_MSG(LOG_INFO, "*** delaying request to detect underlayer Vorn flow ***\n");
            // The wait starts with the first delayed message and is not extended by later ones.
            if (underlayerWait.GetTimeout() == 0)
                underlayerWait.SetTimeout(SESSION_UNDERLAYER_WAIT);
            delayedQueue.push_back(std::move(owned));
            if (delayedQueue.size() >= SESSION_DELAYED_CAP)
            {
                // A peer that makes the negotiator talk without pause must not
                // grow the held list: end the wait as if it had run out.
                LOG_MSG(LOG_ERROR, "seSessionData: %u control messages delayed, sending them now\n",
                        static_cast<unsigned>(delayedQueue.size()));
                // Reaching SESSION_DELAYED_CAP (64) sends the whole list and sets the state to
                // NONE, ending detection for this conversation.
                SendDelayedMessages();
            }
            return true;
        }
    }
    // Reached when detection is disallowed or the state is UNDERLAYER_NONE.
    if (owner == nullptr)
        return false;
    return owner->WriteMessage(owned.get(), true);
}

// --- Negotiation driving -------------------------------------------------------

void seSessionData::PassToNegotiator(const std::string& headers)
{
    if (negotiator == nullptr)
        return;
    if (!negotiator->IsStarted())
    {
        // The listener and forwarder are registered before Start, so anything Start sends or
        // reports reaches this object.
        negotiator->SetEventListener(this);
        negotiator->SetRequestForwarder(this);
        negotiator->Start();
    }
    // Set on every call, so the negotiator follows a change of peer.
    negotiator->SetPeer(peer);
    negotiator->Process(headers);

    // finished becomes 1 on the first established outcome, so later texts do not repeat the
    // advance.
    if (negotiator->GetState() == NEGOTIATOR_ESTABLISHED && finished != 1)
        AdvanceNegotiation();

    // Checked again because AdvanceNegotiation may have deleted or replaced the negotiator.
    if (negotiator != nullptr && negotiator->GetState() == NEGOTIATOR_FAILED)
    {
        // A conversation that already holds an agreed key does not fall below it when a fresh
        // negotiation fails.
        if (HoldsAgreedKey())
        {
            ResumeAgreedKey();
            return;
        }
        int error = negotiator->GetError();
        NotifyCryptoLevel(CRYPTO_LEVEL_NONE, negotiator->IsGroup(), error);
        // A timeout disarms the request timer instead of trying another negotiator kind, which
        // makes IsReadyToRelay true.
        if (error == NEGOTIATOR_ERROR_TIMEOUT)
            requestTimer.SetTimeout(0);  // the held messages leave unencrypted
        else
            AdvanceNegotiation();
    }
}

bool seSessionData::IsGroupParticipant(const std::string& name)
{
    // Needs at least two participants, so the peer of a one-to-one conversation is never a group
    // participant here.
    return users.size() > 1 && FindUser(name) != nullptr;
}

bool seSessionData::HoldsAgreedKey()
{
    // currentKeyNum starts at 0, and 0 counts as no key.
    return currentKeyNum != 0 && GetKeyLevel(currentKeyNum) >= CRYPTO_LEVEL_DH;
}

bool seSessionData::CanRenegotiate()
{
    // Only the one participant of a one-to-one conversation asks so.
    if (users.size() != 1 || !HasUser(peer) || (finished != 1 && !HoldsAgreedKey()))
        return false;
    return negotiator == nullptr ||
           (!negotiator->IsGroup() && negotiator->GetState() != NEGOTIATOR_NEGOTIATING);
}

void seSessionData::ResumeAgreedKey()
{
    LOG_MSG(LOG_ERROR, "%s: new key negotiation with '%s' failed, the agreed key stays in use\n",
            serviceName.c_str(), peer.c_str());
    delete negotiator;
    negotiator = nullptr;
    finished = 1;
    // The level is read back from the key table entry of the current key.
    negotiatedLevel = GetKeyLevel(currentKeyNum);
    requestTimer.SetTimeout(0);  // texts held for the new key leave under the agreed one
    SetPeerLevel(negotiatedLevel);
}

void seSessionData::AdvanceNegotiation()
{
    if (negotiator != nullptr &&
        (negotiator->IsGroup() || negotiator->GetState() == NEGOTIATOR_ESTABLISHED))
    {
        // For a group negotiator, any state other than established is treated as failure.
        if (negotiator->GetState() != NEGOTIATOR_ESTABLISHED)
        {
            // A failed group negotiation: the group stays unencrypted.
            delete negotiator;
            negotiator = nullptr;
            symId = -1;
            ResetUserLevels();
        }
        else
        {
            finished = 1;
            requestTimer.SetTimeout(0);
        }
        return;
    }

    // Fall back to the next negotiator kind: an open choice with a cipher
    // tries Diffie-Hellman, anything else ends at None.
    if (asymId != ASYMNEGOTIATOR_DH && asymId != ASYMNEGOTIATOR_NONE && symId != -1)
        asymId = ASYMNEGOTIATOR_DH;
    else if (asymId != ASYMNEGOTIATOR_NONE)
    {
        asymId = ASYMNEGOTIATOR_NONE;
        symId = -1;
    }
    bool reply = false;
    if (negotiator != nullptr)
    {
        // The reply role passes to the replacement, so a negotiator that was answering the peer
        // keeps answering.
        reply = negotiator->IsReply();
        delete negotiator;
        negotiator = nullptr;
    }
    // The old negotiator is already deleted, so without the registry the conversation is left with
    // none.
    if (g_asymCipherListManager == nullptr)
    {
        LOG_MSG(LOG_ERROR, "seSessionData: no negotiator registry\n");
        return;
    }
    negotiator = g_asymCipherListManager->CreateNegotiator(asymId, symId, localUser.c_str(),
                                                           serviceName.c_str());
    if (negotiator != nullptr)
        negotiator->SetReply(reply);
}

void seSessionData::NotifyCryptoLevel(int level, bool group, int error)
{
    // No notice is written when the peer's level is unchanged. An absent peer reads as PENDING, so
    // a PENDING level is never announced for it.
    if (GetPeerLevel() == level)
        return;

    std::string suffix;
    if (negotiator != nullptr && level != CRYPTO_LEVEL_PENDING && level != CRYPTO_LEVEL_NONE &&
        negotiator->GetKeyLength() != 0)
    {
        std::string cipher;
        if (g_symCipherListManager != nullptr)
            cipher = g_symCipherListManager->GetNameById(negotiator->GetSymCipherId());
        suffix = " (" + cipher + " bits)";
    }

    // Level and error packed as two 16-bit halves select the notice.
    uint32_t combination = (static_cast<uint32_t>(error & 0xFFFF) << 16) +
                           static_cast<uint32_t>(level & 0xFFFF);
    const char* format;
    switch (combination)
    {
    case 1: format = "*** NOCRYPT %s ***"; break;
    case 2: format = "*** DH %s ***"; break;
    case 3: format = "*** RSA %s ***"; break;
    case (3u << 16) + 1: format = "*** DIFFPROTO %s ***"; break;
    default: format = "*** RPROXYERR %s ***"; break;
    }

    std::string subject = peer;
    if (group)
    {
        // The CHAT GROUP wrapping applies while the window is unarmed or still running, and each
        // wrapped notice rearms it. Once the window lapses between notices, later group notices
        // use the bare peer.
        if (!(chatGroupWindow.GetTimeout() != 0 && chatGroupWindow.IsExpired()))
        {
            chatGroupWindow.SetTimeout(SESSION_CHAT_GROUP_WINDOW);
            subject = FillSubject("*** CHAT GROUP (%s) ***", peer);
        }
    }

    // A fall to NONE is not announced while asymId is not yet NONE and there is no negotiator or
    // only a one-to-one one that is not established.
    bool suppressed = level == CRYPTO_LEVEL_NONE && asymId != ASYMNEGOTIATOR_NONE &&
                      (negotiator == nullptr ||
                       (!negotiator->IsGroup() && negotiator->GetState() != NEGOTIATOR_ESTABLISHED));
    if (!suppressed)
    {
        bool groupNegotiator = negotiator != nullptr && negotiator->IsGroup();
        // The number defaults to the level. DH gives 2, or 4 with a group negotiator; RSA gives 5
        // for a group, otherwise 7 or 8 when the subject's user value is 1 or 2, and 6 for any
        // other value.
        int number = level;
        if (level == CRYPTO_LEVEL_DH)
            number = groupNegotiator ? 4 : 2;
        else if (level == CRYPTO_LEVEL_RSA)
        {
            if (groupNegotiator)
                number = 5;
            else
            {
                int value = GetUserValue(subject);
                number = value == 1 ? 7 : value == 2 ? 8 : 6;
            }
        }
        LogEventNotification(number, FillSubject(format, subject) + suffix);
    }

    // Recorded even when the notice was suppressed; SetUserLevel creates the peer as a participant
    // if it is absent.
    SetPeerLevel(level);
}

void seSessionData::LogEventNotification(int number, const std::string& notice)
{
    LOG_MSG(LOG_INFO, "*** event notification #%d: %s ***\n", number, notice.c_str());
}

void seSessionData::OnNegotiatorEvent(int event, uint64_t value, const char* text)
{
    switch (event)
    {
    case NEGOTIATOR_EVENT_ESTABLISHED:
        // value carries the new level.
        NotifyCryptoLevel(static_cast<int>(value), negotiator != nullptr && negotiator->IsGroup(), 0);
        break;
    case NEGOTIATOR_EVENT_KEY_READY:
    {
        if (negotiator == nullptr)
            break;
        uint64_t keyNum = negotiator->GetKeyNum();
        // A key number already in the table is not filed again, so its first entry's cipher
        // objects stay in use.
        if (GetDecryptor(keyNum) != nullptr)
            break;  // already filed; the negotiator keeps its cipher objects
        // At SESSION_KEY_CAP (16), the oldest entry whose number differs from currentKeyNum is
        // erased, with its ciphers, before the new one is added.
        if (keyTable.size() >= SESSION_KEY_CAP)
        {
            // Texts under way use the current key: the oldest other one goes.
            for (auto it = keyTable.begin(); it != keyTable.end(); ++it)
                if ((*it)->keyNum != currentKeyNum)
                {
                    keyTable.erase(it);
                    break;
                }
        }
        // The kind is looked up by negotiator name when the registry exists; otherwise the
        // conversation's asymId is used.
        int kind = g_asymCipherListManager != nullptr
                       ? g_asymCipherListManager->GetIdByName(negotiator->GetName())
                       : asymId;
        keyTable.emplace_back(new seKeyTableEntry(keyNum, negotiator->GetEncryptor(),
                                                  negotiator->GetDecryptor(), negotiator->GetLevel(),
                                                  negotiator->GetSymCipherId(), kind));
        // The entry now holds the cipher pointers, and the negotiator is told it no longer owns
        // them.
        negotiator->SetOwnsCiphers(false);
        break;
    }
    case NEGOTIATOR_EVENT_LEVEL:
        negotiatedLevel = static_cast<int>(value);
        break;
    case NEGOTIATOR_EVENT_KEY_NUM:
        // From now on, GetCurrentEncryptor and GetCurrentDecryptor look up this key number.
        currentKeyNum = value;
        break;
    case NEGOTIATOR_EVENT_FAILED:
        NotifyCryptoLevel(CRYPTO_LEVEL_NONE, negotiator != nullptr && negotiator->IsGroup(),
                          static_cast<int>(value));
        break;
    case NEGOTIATOR_EVENT_USER_VALUE:
        // A null text is passed as an empty name; SetUserValue ignores names that have no
        // participant.
        SetUserValue(text != nullptr ? text : "", static_cast<int>(value));
        break;
    default:
        break;
    }
}
