// The per-peer conversations of an AIM or ICQ connection.
//
// An OSCAR connection carries the local user's traffic with all of its
// buddies, so besides its own conversation the session keeps one conversation
// per peer, made when the peer is first seen in a text and ended when the peer
// goes offline, closes the secure session, stays silent for IDLE_TIMEOUT
// seconds, or the connection ends. Screen names ignore case and blanks, so
// the table knows a peer by the normalized name, while a conversation keeps
// the name as first seen, lower-cased with its blanks: the form in which the
// system writes it, and in which a peer's instance compares "Rcpt" with its
// own user. The AIM and ICQ sessions each own one table; what differs between
// them (which peers negotiate, what the client is told when a text is held)
// they pass in.
//
// Everything here runs on the owning session's thread.
#ifndef VORN_ENGINE_AIM_OSCAR_PEERS_H
#define VORN_ENGINE_AIM_OSCAR_PEERS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/message.h"
#include "engine/sessionconnection.h"
#include "engine/sessiondata.h"

// A conversation of an AIM or ICQ connection, where the name a peer gives
// for the local user compares as screen names do.
class oscarSessionData : public seSessionData
{
public:
    explicit oscarSessionData(seSessionConnection* owner) : seSessionData(owner) {}
    bool IsLocalUser(const std::string& name) const override;

    // When the conversation was last made or used, in the order of its
    // table's uses: the one used longest ago has the smallest.
    uint64_t lastUse = 0;
};

// Peer conversations by peer name as OscarNormalizeName gives it; owns them.
using oscarPeerSessionMap = std::map<std::string, std::unique_ptr<oscarSessionData>>;

class oscarPeerSessions
{
public:
    // Seconds without a text of a peer after which its conversation ends.
    static constexpr int IDLE_TIMEOUT = 300;
    // Most peer conversations one connection keeps at a time. A further peer
    // takes the place of the conversation used longest ago among those that
    // hold neither a key nor held texts and have no negotiation under way (a
    // stranger that wrote once); when every one holds something, the peer
    // gets none: a text to it is not forwarded, one from it is relayed as it
    // came.
    static constexpr size_t MAX_SESSIONS = 1024;

    // Whether a new peer (by its normalized name) negotiates; a peer that
    // does not gets an unencrypted conversation at once.
    using NegotiatesFn = std::function<bool(const std::string& key)>;
    // A text from the client is about to be held while nothing else is held
    // for its peer.
    using FirstHeldFn = std::function<void(seAbstractMessage* message)>;

    // network: "AIM" or "ICQ", the tag of the log lines. Null functions:
    // every peer negotiates, nothing is done for a held text.
    oscarPeerSessions(seSessionConnection& owner, const char* network, NegotiatesFn negotiates,
                      FirstHeldFn firstHeld);

    oscarPeerSessions(const oscarPeerSessions&) = delete;
    oscarPeerSessions& operator=(const oscarPeerSessions&) = delete;

    // The message's peer's conversation, made when new; null for a message
    // without a peer, for a peer going offline (whose conversation ends), and
    // when no more conversations may be made (then *full is set, if given).
    oscarSessionData* Get(seAbstractMessage* message, bool* full = nullptr);
    // The crypt hook of the connection: the engine's crypt step on the
    // message's peer's conversation, holding texts in that conversation.
    RelayFlags Crypt(seAbstractMessage* message, bool fromClient);
    // The housekeeping of every conversation, each with the parser pointed at
    // it, and the end of those whose idle timer ran out (an encrypted one
    // first tells its peer the session is closed).
    void Sweep();
    // Deletes every conversation, unsent texts included, telling nobody.
    void Clear();

    // By the peer's name in any of its forms.
    seSessionData* Find(const std::string& name) const;
    size_t Count() const { return sessions.size(); }

private:
    // Releases the texts the conversation holds, then deletes it.
    void End(oscarPeerSessionMap::iterator it);
    // Ends the conversation used longest ago that holds neither a key nor
    // held texts and has no negotiation under way, for the named new peer;
    // false when there is none.
    bool MakeRoom(const std::string& newPeer);
    // Conversations made before the local user was known take it once the
    // session's own conversation has learnt it.
    void AdoptLocalUser();

    seSessionConnection& owner;
    const char* network;
    NegotiatesFn negotiates;
    FirstHeldFn firstHeld;
    oscarPeerSessionMap sessions;
    // Counts the uses of conversations, for their lastUse.
    uint64_t uses;
    bool localUserAdopted;
};

// The withheld-text hook of an AIM or ICQ session (M its message class): a
// client's text that was not forwarded is refused to the client as the
// server would refuse it, so that it shows as not sent. A client that was
// told a held text was accepted hears of it all the same.
template <typename M>
void OscarRefuseWithheld(seSessionConnection& session, seAbstractMessage* message,
                         bool clientToServer)
{
    M* source = dynamic_cast<M*>(message);
    M refusal;
    if (clientToServer && source != nullptr && refusal.Frame().BuildIcbmRefusal(source->Frame()))
        session.WriteMessage(&refusal, false);
}

#endif
