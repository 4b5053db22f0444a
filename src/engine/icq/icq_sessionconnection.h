// One ICQ client connection relayed to an ICQ server.
//
// An ICQ connection carries the local user's traffic with all of its buddies,
// so besides its own conversation the session keeps one conversation per peer,
// made when the peer is first seen in a text and ended when the peer goes
// offline, closes the secure session, stays silent for PEER_IDLE_TIMEOUT
// seconds, or the connection ends. Since the system adds, holds back and drops
// frames, it renumbers the FLAP sequence of every frame it writes, so that each
// side sees consecutive numbers from the first number its peer side sent.
//
// The client's capability list announces the system to the buddies, and the
// buddies' lists tell which of them run it too: only those get a conversation
// that negotiates a key; every other peer's starts unencrypted at once.
//
// Everything here runs on the session's own thread.
#ifndef VORN_ENGINE_ICQ_ICQ_SESSIONCONNECTION_H
#define VORN_ENGINE_ICQ_ICQ_SESSIONCONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/aim/oscar_frame.h"
#include "engine/sessionconnection.h"

class seSessionData;

// Peer conversations by lower-cased peer name; owns them.
using icqPeerSessionMap = oscarPeerSessionMap;
// Buddies whose capability list named the system, by lower-cased name, with
// the edition of the system they announced.
using icqMarkerPeerMap = std::map<std::string, unsigned char>;

class icqSessionConnection : public seSessionConnection
{
public:
    // Seconds without a text of a peer after which its conversation ends.
    static constexpr int PEER_IDLE_TIMEOUT = 300;
    // Most peer conversations one connection keeps at a time; a further peer
    // is relayed without one (and the refusal logged) until one ends.
    static constexpr size_t MAX_PEER_SESSIONS = 1024;
    // Most buddies recorded as running the system; further ones are not
    // recorded (and so get unencrypted conversations).
    static constexpr size_t MAX_MARKER_PEERS = 8192;

    icqSessionConnection(seMainConnection* owner, stSocket* client);
    ~icqSessionConnection() override;

    seAbstractMessage* CreateMessage() override;
    seParser* CreateParser() override;
    seSessionData* CreateSessionData() override;
    seNickConverter* CreateNickConverter() override;
    std::string GetServerAddress() override;
    void OnSessionStart() override;
    // Housekeeping of every peer conversation; ends the idle ones.
    void OnIdle() override;
    // Deletes every peer conversation.
    void OnSessionEnd() override;
    // The new server connection numbers its frames afresh.
    void OnRedirectConnected() override;
    void OnBeforeWrite(seAbstractMessage* message, bool toServer) override;
    void OnUserNameChanged(const std::string& user) override;
    RelayFlags FilterMessage(seAbstractMessage* message, bool fromClient) override;
    RelayFlags CryptMessage(seAbstractMessage* message, bool fromClient) override;

    // The message's peer's conversation, made when new; null for a message
    // without a peer, for a peer going offline (whose conversation ends), and
    // when no more conversations may be made.
    seSessionData* GetPeerSession(seAbstractMessage* message);

    seSessionData* FindPeerSession(const std::string& name) const;
    size_t GetPeerSessionCount() const { return peerSessions.size(); }
    bool IsMarkerPeer(const std::string& name) const { return markerPeers.count(name) != 0; }
    size_t GetMarkerPeerCount() const { return markerPeers.size(); }
    bool IsToServerSequenceKnown() const { return toServerSequenceKnown; }
    bool IsToClientSequenceKnown() const { return toClientSequenceKnown; }
    uint16_t GetToServerSequence() const { return toServerSequence; }
    uint16_t GetToClientSequence() const { return toClientSequence; }

protected:
    // The local user of the session's own conversation ("" before it is known).
    std::string OwnLocalUser() const;

    icqPeerSessionMap peerSessions;
    icqMarkerPeerMap markerPeers;
    bool toServerSequenceKnown;
    uint16_t toServerSequence;
    bool toClientSequenceKnown;
    uint16_t toClientSequence;
};

#endif
