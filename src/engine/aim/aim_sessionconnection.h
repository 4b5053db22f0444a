// One AIM client connection relayed to an AIM server.
//
// Besides its own conversation the session keeps one conversation per peer
// (oscarPeerSessions); the client gets an acknowledgement for the first text
// held for a peer, since the server's comes only once the text leaves. Since
// the system adds, holds back and drops frames, it renumbers the FLAP sequence
// of every frame it writes, so that each side sees consecutive numbers from
// the first number its peer side sent.
//
// Everything here runs on the session's own thread.
#ifndef VORN_ENGINE_AIM_AIM_SESSIONCONNECTION_H
#define VORN_ENGINE_AIM_AIM_SESSIONCONNECTION_H

#include <cstdint>
#include <string>

#include "engine/aim/oscar_peers.h"
#include "engine/sessionconnection.h"

class aimSessionConnection : public seSessionConnection
{
public:
    aimSessionConnection(seMainConnection* owner, stSocket* client);
    ~aimSessionConnection() override;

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
    bool IsToServerSequenceKnown() const { return toServerSequenceKnown; }
    bool IsToClientSequenceKnown() const { return toClientSequenceKnown; }
    uint16_t GetToServerSequence() const { return toServerSequence; }
    uint16_t GetToClientSequence() const { return toClientSequence; }

protected:
    oscarPeerSessions peerSessions;
    bool toServerSequenceKnown;
    uint16_t toServerSequence;
    bool toClientSequenceKnown;
    uint16_t toClientSequence;
};

#endif
