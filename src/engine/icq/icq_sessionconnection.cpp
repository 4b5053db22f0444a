#include "engine/icq/icq_sessionconnection.h"

#include "engine/icq/icq_message.h"
#include "engine/icq/icq_parser.h"
#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"

icqSessionConnection::icqSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      toServerSequenceKnown(false),
      toServerSequence(0),
      toClientSequenceKnown(false),
      toClientSequence(0)
{
}

icqSessionConnection::~icqSessionConnection()
{
    // Normally gone with OnSessionEnd; a session that never ran has none.
    peerSessions.clear();
}

seAbstractMessage* icqSessionConnection::CreateMessage()
{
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
    return new seSessionData(this);
}

seNickConverter* icqSessionConnection::CreateNickConverter()
{
    // ICQ nicknames are neither converted nor prefixed.
    return nullptr;
}

std::string icqSessionConnection::GetServerAddress()
{
    return g_config ? g_config->GetParameter(NETWORK_ICQ, PARAM_SERVER, nullptr) : std::string();
}

void icqSessionConnection::OnSessionStart()
{
}

void icqSessionConnection::OnUserNameChanged(const std::string&)
{
}

std::string icqSessionConnection::OwnLocalUser() const
{
    return sessionData != nullptr ? sessionData->localUser : std::string();
}

seSessionData* icqSessionConnection::FindPeerSession(const std::string& name) const
{
    auto it = peerSessions.find(name);
    return it == peerSessions.end() ? nullptr : it->second.get();
}

seSessionData* icqSessionConnection::GetPeerSession(seAbstractMessage* message)
{
    if (message == nullptr)
        return nullptr;
    const std::string name = message->GetPeerUser();
    if (name.empty())
        return nullptr;

    auto it = peerSessions.find(name);
    if (message->IsPeerLeaving())
    {
        markerPeers.erase(name);
        if (it != peerSessions.end())
        {
            LOG_MSG(LOG_INFO, "ICQ: Session closed for %s/%s\n", OwnLocalUser().c_str(),
                    name.c_str());
            peerSessions.erase(it);
        }
        return nullptr;
    }
    if (it != peerSessions.end())
        return it->second.get();

    if (peerSessions.size() >= MAX_PEER_SESSIONS)
    {
        LOG_MSG(LOG_ERROR, "ICQ: %u peer conversations open, none made for %s\n",
                static_cast<unsigned>(peerSessions.size()), name.c_str());
        return nullptr;
    }

    std::unique_ptr<seSessionData> conv(new seSessionData(this));
    conv->serviceName = serviceName;
    conv->localUser = OwnLocalUser();
    conv->peer = name;
    const bool marked = markerPeers.count(name) != 0;
    conv->SetPeerLevel(marked ? CRYPTO_LEVEL_PENDING : CRYPTO_LEVEL_NONE);
    conv->idleTimer.SetTimeout(PEER_IDLE_TIMEOUT);
    if (marked)
    {
        conv->StartRequestTimeout();
    }
    else
    {
        // Nothing is negotiated with this peer, so nothing is waited for: an
        // armed request timer would hold every first text for its 12 seconds.
        conv->LogEventNotification(1, "*** NO PROXY " + name + " ***");
        conv->finished = 1;
        conv->negotiatedLevel = CRYPTO_LEVEL_NONE;
    }
    seSessionData* result = conv.get();
    peerSessions[name] = std::move(conv);
    LOG_MSG(LOG_INFO, "ICQ: New Session for %s/%s\n", OwnLocalUser().c_str(), name.c_str());
    return result;
}

RelayFlags icqSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
{
    seSessionData* conv = GetPeerSession(message);
    if (conv == nullptr)
        return 0;

    if (parser != nullptr)
        parser->SetSessionData(conv);
    RelayFlags flags = fromClient ? CryptOutgoingMessage(message, conv)
                                  : CryptIncomingMessage(message, conv);
    conv->idleTimer.Reset();
    if (parser != nullptr)
        parser->SetSessionData(sessionData);

    if (flags & RELAY_SESSION_CLOSED)
    {
        auto it = peerSessions.find(conv->peer);
        if (it != peerSessions.end() && it->second.get() == conv)
        {
            LOG_MSG(LOG_INFO, "ICQ: SessionEnd message for %s/%s\n", conv->localUser.c_str(),
                    conv->peer.c_str());
            peerSessions.erase(it);
        }
        return flags;
    }

    if (flags & RELAY_QUEUE)
    {
        // Held in the peer's conversation, not the session's own: the peer's
        // key decides when it leaves.
        conv->QueueMessage(message, !fromClient);
        return (flags & ~RELAY_QUEUE) | RELAY_DROP | RELAY_HANDED_OVER;
    }
    return flags;
}

void icqSessionConnection::OnIdle()
{
    OscarSweepPeerSessions(peerSessions, parser, sessionData, true);
}

void icqSessionConnection::OnSessionEnd()
{
    if (parser != nullptr)
        parser->SetSessionData(sessionData);
    peerSessions.clear();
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

    if (fromClient)
    {
        m->AddCapabilityMarker();
        return 0;
    }
    int edition = 0;
    if (m->FindCapabilityMarker(edition))
    {
        const std::string name = m->GetPeerUser();
        if (!name.empty())
        {
            if (markerPeers.size() < MAX_MARKER_PEERS || markerPeers.count(name) != 0)
                markerPeers[name] = static_cast<unsigned char>(edition);
            else
                LOG_MSG(LOG_ERROR, "ICQ: %u buddies recorded, %s not recorded\n",
                        static_cast<unsigned>(markerPeers.size()), name.c_str());
        }
    }
    return 0;
}

void icqSessionConnection::OnBeforeWrite(seAbstractMessage* message, bool toServer)
{
    icqMessage* m = dynamic_cast<icqMessage*>(message);
    if (m == nullptr)
        return;
    if (toServer && toServerSequenceKnown)
        m->SetSequence(toServerSequence++);
    else if (!toServer && toClientSequenceKnown)
        m->SetSequence(toClientSequence++);
}
