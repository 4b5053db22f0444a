#include "engine/aim/aim_sessionconnection.h"

#include "engine/aim/aim_message.h"
#include "engine/aim/aim_parser.h"
#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"

aimSessionConnection::aimSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      toServerSequenceKnown(false),
      toServerSequence(0),
      toClientSequenceKnown(false),
      toClientSequence(0)
{
}

aimSessionConnection::~aimSessionConnection()
{
    // Normally gone with OnSessionEnd; a session that never ran has none.
    peerSessions.clear();
}

seAbstractMessage* aimSessionConnection::CreateMessage()
{
    if (IsGenericProxyConnection())
        return new seGenericMessage();
    return new aimMessage();
}

seParser* aimSessionConnection::CreateParser()
{
    return new aimParser(sessionData);
}

seSessionData* aimSessionConnection::CreateSessionData()
{
    return new seSessionData(this);
}

seNickConverter* aimSessionConnection::CreateNickConverter()
{
    // AIM nicknames are neither converted nor prefixed.
    return nullptr;
}

std::string aimSessionConnection::GetServerAddress()
{
    return g_config ? g_config->GetParameter(NETWORK_AIM, PARAM_SERVER, nullptr) : std::string();
}

void aimSessionConnection::OnSessionStart()
{
}

void aimSessionConnection::OnUserNameChanged(const std::string&)
{
}

std::string aimSessionConnection::OwnLocalUser() const
{
    return sessionData != nullptr ? sessionData->localUser : std::string();
}

seSessionData* aimSessionConnection::FindPeerSession(const std::string& name) const
{
    auto it = peerSessions.find(name);
    return it == peerSessions.end() ? nullptr : it->second.get();
}

seSessionData* aimSessionConnection::GetPeerSession(seAbstractMessage* message)
{
    if (message == nullptr)
        return nullptr;
    const std::string name = message->GetPeerUser();
    if (name.empty())
        return nullptr;

    auto it = peerSessions.find(name);
    if (message->IsPeerLeaving())
    {
        if (it != peerSessions.end())
        {
            LOG_MSG(LOG_INFO, "AIM: Session closed for %s/%s\n", OwnLocalUser().c_str(),
                    name.c_str());
            peerSessions.erase(it);
        }
        return nullptr;
    }
    if (it != peerSessions.end())
        return it->second.get();

    if (peerSessions.size() >= MAX_PEER_SESSIONS)
    {
        LOG_MSG(LOG_ERROR, "AIM: %u peer conversations open, none made for %s\n",
                static_cast<unsigned>(peerSessions.size()), name.c_str());
        return nullptr;
    }

    std::unique_ptr<seSessionData> conv(new seSessionData(this));
    conv->serviceName = serviceName;
    conv->localUser = OwnLocalUser();
    conv->peer = name;
    conv->SetPeerLevel(CRYPTO_LEVEL_PENDING);
    conv->StartRequestTimeout();
    conv->idleTimer.SetTimeout(PEER_IDLE_TIMEOUT);
    seSessionData* result = conv.get();
    peerSessions[name] = std::move(conv);
    LOG_MSG(LOG_INFO, "AIM: New Session for %s/%s\n", OwnLocalUser().c_str(), name.c_str());
    return result;
}

RelayFlags aimSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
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
            LOG_MSG(LOG_INFO, "AIM: SessionEnd message for %s/%s\n\r\n", conv->localUser.c_str(),
                    conv->peer.c_str());
            peerSessions.erase(it);
        }
        return flags;
    }

    if (flags & RELAY_QUEUE)
    {
        // Held in the peer's conversation, not the session's own: the peer's
        // key decides when it leaves.
        if (fromClient && conv->IsQueueEmpty(false))
        {
            // The client would otherwise wait for the server's acknowledgement
            // of a message that has not reached the server yet.
            aimMessage* source = dynamic_cast<aimMessage*>(message);
            aimMessage ack;
            if (source != nullptr && ack.MakeIcbmAck(*source))
                WriteMessage(&ack, false);
        }
        conv->QueueMessage(message, !fromClient);
        return (flags & ~RELAY_QUEUE) | RELAY_DROP | RELAY_HANDED_OVER;
    }
    return flags;
}

void aimSessionConnection::OnIdle()
{
    OscarSweepPeerSessions(peerSessions, parser, sessionData, false);
}

void aimSessionConnection::OnSessionEnd()
{
    if (parser != nullptr)
        parser->SetSessionData(sessionData);
    peerSessions.clear();
}

void aimSessionConnection::OnRedirectConnected()
{
    toServerSequenceKnown = false;
    toServerSequence = 0;
    toClientSequenceKnown = false;
    toClientSequence = 0;
}

RelayFlags aimSessionConnection::FilterMessage(seAbstractMessage* message, bool fromClient)
{
    aimMessage* m = dynamic_cast<aimMessage*>(message);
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
    return 0;
}

void aimSessionConnection::OnBeforeWrite(seAbstractMessage* message, bool toServer)
{
    aimMessage* m = dynamic_cast<aimMessage*>(message);
    if (m == nullptr)
        return;
    if (toServer && toServerSequenceKnown)
        m->SetSequence(toServerSequence++);
    else if (!toServer && toClientSequenceKnown)
        m->SetSequence(toClientSequence++);
}
