/*
 * Relays one ICQ client's frames. FilterMessage adds the system's capability to the client's own
 * list and records which buddies announce it in their arrival notices. CryptMessage and OnIdle
 * hand messages and housekeeping to the per-peer conversation table, which asks markerPeers which
 * peers negotiate. Each direction's sequence counter is seeded from the first frame read that way
 * and stamped by OnBeforeWrite onto every frame written; a redirect clears both so the new
 * connection seeds them again.
 */
#include "engine/icq/icq_sessionconnection.h"

#include "engine/icq/icq_message.h"
#include "engine/icq/icq_parser.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"

icqSessionConnection::icqSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      // Only buddies whose capability list named the system negotiate.
      peerSessions(*this, "ICQ",
                   [this](const std::string& key) { return markerPeers.count(key) != 0; },
                   nullptr),
      toServerSequenceKnown(false),
      toServerSequence(0),
      toClientSequenceKnown(false),
      toClientSequence(0)
{
}

icqSessionConnection::~icqSessionConnection()
{
}

seAbstractMessage* icqSessionConnection::CreateMessage()
{
    // Generic messages are passed over by FilterMessage and OnBeforeWrite, because the cast to
    // icqMessage yields null.
    if (IsGenericProxyConnection())
        return new seGenericMessage();
    return new icqMessage();
}

seParser* icqSessionConnection::CreateParser()
{
    return new icqParser(sessionData);
}

seSessionData* icqSessionConnection::CreateSessionData()
{
    return new oscarSessionData(this);
}

seNickConverter* icqSessionConnection::CreateNickConverter()
{
    // ICQ nicknames are neither converted nor prefixed.
    return nullptr;
}

std::string icqSessionConnection::GetServerAddress()
{
    // Empty when no configuration is loaded.
    return g_config ? g_config->GetParameter(NETWORK_ICQ, PARAM_SERVER, nullptr) : std::string();
}

void icqSessionConnection::OnSessionStart()
{
}

void icqSessionConnection::OnUserNameChanged(const std::string&)
{
}

void icqSessionConnection::OnTextWithheld(seAbstractMessage* message, bool clientToServer)
{
    OscarRefuseWithheld<icqMessage>(*this, message, clientToServer);
}

RelayFlags icqSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
{
    return peerSessions.Crypt(message, fromClient);
}

void icqSessionConnection::OnIdle()
{
    peerSessions.Sweep();
}

void icqSessionConnection::OnSessionEnd()
{
    // Peer conversations are cleared before the marker table that their filter reads.
    peerSessions.Clear();
    markerPeers.clear();
}

void icqSessionConnection::OnRedirectConnected()
{
    toServerSequenceKnown = false;
    toServerSequence = 0;
    toClientSequenceKnown = false;
    toClientSequence = 0;
}

RelayFlags icqSessionConnection::FilterMessage(seAbstractMessage* message, bool fromClient)
{
    icqMessage* m = dynamic_cast<icqMessage*>(message);
    if (m == nullptr)
        return 0;
    // Only the first frame seen in each direction seeds its counter. If the client's first frame
    // carries 100, frames toward the server are numbered 100, 101 and so on.
    if (fromClient && !toServerSequenceKnown)
    {
        toServerSequence = m->GetSequence();
        toServerSequenceKnown = true;
    }
    else if (!fromClient && !toClientSequenceKnown)
    {
        toClientSequence = m->GetSequence();
        toClientSequenceKnown = true;
    }

    // Client frames only get the marker; buddy notices come only from the server.
    if (fromClient)
    {
        m->AddCapabilityMarker();
        return 0;
    }
    if (!m->Frame().IsSnac(3, 0x0B))
        return 0;
    // A buddy's arrival notice with a capability list says afresh whether it
    // runs the system. Its departure (the server sends one when the buddy
    // goes invisible, too) says nothing about that: a buddy that writes
    // again asks for a key instead of getting plain texts at once.
    const std::string peer = m->GetPeerUser();
    const std::string name = OscarNormalizeName(peer);
    // A notice without a usable name changes nothing.
    if (name.empty())
        return 0;
    int edition = 0;
    if (!m->FindCapabilityMarker(edition))
    {
        // A list without the marker removes the buddy, while a notice with no list at all keeps
        // what was recorded.
        if (m->Frame().HasTlv(0x000D))
            markerPeers.erase(name);
        return 0;
    }
    // At the cap, a buddy already recorded still has its edition updated, and a new one is only
    // logged.
    if (markerPeers.size() < MAX_MARKER_PEERS || markerPeers.count(name) != 0)
        markerPeers[name] = static_cast<unsigned char>(edition);
    else
        LOG_MSG(LOG_ERROR, "ICQ: %u buddies recorded, %s not recorded\n",
                static_cast<unsigned>(markerPeers.size()), peer.c_str());
    return 0;
}

void icqSessionConnection::OnBeforeWrite(seAbstractMessage* message, bool toServer)
{
    icqMessage* m = dynamic_cast<icqMessage*>(message);
    if (m == nullptr)
        return;
    // The counters are uint16_t and wrap from 0xFFFF to 0. A direction not yet seeded keeps the
    // frame's own number.
    if (toServer && toServerSequenceKnown)
        m->SetSequence(toServerSequence++);
    else if (!toServer && toClientSequenceKnown)
        m->SetSequence(toClientSequence++);
}
