// One ICQ client connection relayed to an ICQ server.
//
// Besides its own conversation the session keeps one conversation per peer
// (oscarPeerSessions). Since the system adds, holds back and drops frames, it
// renumbers the FLAP sequence of every frame it writes, so that each side sees
// consecutive numbers from the first number its peer side sent.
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
#include <string>

#include "engine/aim/oscar_frame.h"
#include "engine/aim/oscar_peers.h"
#include "engine/sessionconnection.h"

// Buddies whose latest capability list named the system, by normalized name,
// with the edition of the system they announced; kept while they are away.
using icqMarkerPeerMap = std::map<std::string, unsigned char>;

class icqSessionConnection : public seSessionConnection
{
public:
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
    // The client hears that its text was not sent.
    void OnTextWithheld(seAbstractMessage* message, bool clientToServer) override;
    RelayFlags FilterMessage(seAbstractMessage* message, bool fromClient) override;
    RelayFlags CryptMessage(seAbstractMessage* message, bool fromClient) override;

    seSessionData* GetPeerSession(seAbstractMessage* message) { return peerSessions.Get(message); }
    seSessionData* FindPeerSession(const std::string& name) const { return peerSessions.Find(name); }
    size_t GetPeerSessionCount() const { return peerSessions.Count(); }
    bool IsMarkerPeer(const std::string& name) const
    {
        return markerPeers.count(OscarNormalizeName(name)) != 0;
    }
    size_t GetMarkerPeerCount() const { return markerPeers.size(); }
    bool IsToServerSequenceKnown() const { return toServerSequenceKnown; }
    bool IsToClientSequenceKnown() const { return toClientSequenceKnown; }
    uint16_t GetToServerSequence() const { return toServerSequence; }
    uint16_t GetToClientSequence() const { return toClientSequence; }

protected:
    // Declared first: the peer table asks it which peers negotiate.
    icqMarkerPeerMap markerPeers;
    oscarPeerSessions peerSessions;
    bool toServerSequenceKnown;
    uint16_t toServerSequence;
    bool toClientSequenceKnown;
    uint16_t toClientSequence;
};

#endif
