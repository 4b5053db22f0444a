#include "engine/aim/oscar_peers.h"

#include <cstring>
#include <utility>

#include "engine/aim/oscar_frame.h"
#include "engine/parser.h"
#include "engine/sessionconnection.h"
#include "engine/sessiondata.h"
#include "tools/log.h"

oscarPeerSessions::oscarPeerSessions(seSessionConnection& sessionOwner, const char* networkTag,
                                     NegotiatesFn negotiatesFn, FirstHeldFn firstHeldFn)
    : owner(sessionOwner),
      network(networkTag),
      negotiates(std::move(negotiatesFn)),
      firstHeld(std::move(firstHeldFn)),
      uses(0),
      localUserAdopted(false)
{
}

bool oscarSessionData::IsLocalUser(const std::string& name) const
{
    return OscarNormalizeName(name) == OscarNormalizeName(localUser);
}

seSessionData* oscarPeerSessions::Find(const std::string& name) const
{
    auto it = sessions.find(OscarNormalizeName(name));
    return it == sessions.end() ? nullptr : it->second.get();
}

void oscarPeerSessions::AdoptLocalUser()
{
    seSessionData* own = owner.GetSessionData();
    if (localUserAdopted || own == nullptr || own->localUser.empty())
        return;
    for (auto& entry : sessions)
        if (entry.second->localUser.empty())
            entry.second->localUser = own->localUser;
    localUserAdopted = true;
}

oscarSessionData* oscarPeerSessions::Get(seAbstractMessage* message, bool* full)
{
    if (message == nullptr)
        return nullptr;
    const std::string name = message->GetPeerUser();
    const std::string key = OscarNormalizeName(name);
    if (key.empty())
        return nullptr;
    seSessionData* own = owner.GetSessionData();
    const std::string ownUser = own != nullptr ? own->localUser : std::string();

    auto it = sessions.find(key);
    if (message->IsPeerLeaving())
    {
        if (it != sessions.end())
        {
            LOG_MSG(LOG_INFO, "%s: Session closed for %s/%s\n", network, ownUser.c_str(),
                    it->second->peer.c_str());
            End(it);
        }
        return nullptr;
    }
    if (it != sessions.end())
        return it->second.get();

    if (sessions.size() >= MAX_SESSIONS && !MakeRoom(name))
    {
        LOG_MSG(LOG_ERROR, "%s: %u peer conversations open, none made for %s\n", network,
                static_cast<unsigned>(sessions.size()), name.c_str());
        if (full != nullptr)
            *full = true;
        return nullptr;
    }

    std::unique_ptr<oscarSessionData> conv(new oscarSessionData(&owner));
    conv->lastUse = ++uses;
    conv->serviceName = owner.GetServiceName();
    conv->localUser = ownUser;
    conv->peer = name;
    conv->idleTimer.SetTimeout(IDLE_TIMEOUT);
    if (!negotiates || negotiates(key))
    {
        conv->SetPeerLevel(CRYPTO_LEVEL_PENDING);
        conv->StartRequestTimeout();
    }
    else
    {
        // Nothing is negotiated with this peer, so nothing is waited for: an
        // armed request timer would hold every first text for its 12 seconds.
        conv->SetPeerLevel(CRYPTO_LEVEL_NONE);
        conv->LogEventNotification(1, "*** NO PROXY " + name + " ***");
        conv->finished = 1;
        conv->negotiatedLevel = CRYPTO_LEVEL_NONE;
    }
    oscarSessionData* result = conv.get();
    sessions[key] = std::move(conv);
    LOG_MSG(LOG_INFO, "%s: New Session for %s/%s\n", network, ownUser.c_str(), name.c_str());
    return result;
}

bool oscarPeerSessions::MakeRoom(const std::string& newPeer)
{
    // A conversation with a key may still have to open texts under way, one
    // with held texts must send them, and one whose negotiation is under way
    // would leave the rest of it reaching nothing, so that both sides' texts
    // leave in plain once it times out. A stranger that wrote once, or a
    // negotiation that came to nothing, has nothing to lose.
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
    {
        oscarSessionData* conv = it->second.get();
        if (!conv->GetKeyTable().empty() || !conv->IsQueueEmpty(false) ||
            !conv->IsQueueEmpty(true) || conv->NegotiationUnderWay())
            continue;
        if (oldest == sessions.end() || conv->lastUse < oldest->second->lastUse)
            oldest = it;
    }
    if (oldest == sessions.end())
        return false;
    LOG_MSG(LOG_INFO, "%s: Session forgotten for %s/%s, %u peer conversations open, to make room "
                      "for %s\n",
            network, oldest->second->localUser.c_str(), oldest->second->peer.c_str(),
            static_cast<unsigned>(sessions.size()), newPeer.c_str());
    End(oldest);
    return true;
}

RelayFlags oscarPeerSessions::Crypt(seAbstractMessage* message, bool fromClient)
{
    AdoptLocalUser();
    bool full = false;
    oscarSessionData* conv = Get(message, &full);
    if (conv == nullptr && full && fromClient)
    {
        // Without a conversation the text could only leave in plain.
        LOG_MSG(LOG_ERROR, "%s: text to '%s' not forwarded: no conversation can be made for it\n",
                network, message->GetPeerUser().c_str());
        owner.OnTextWithheld(message, true);
        return RELAY_DROP;
    }
    if (conv == nullptr)
        return 0;
    conv->lastUse = ++uses;

    if (!conv->layerOn)
    {
        // The local client runs the protocol with this peer itself: its
        // texts and control blocks pass untouched, as on a connection whose
        // layer is off. After a crypt step the relay would strip the control
        // blocks of a message from the server, so that one is relayed here.
        conv->idleTimer.Reset();
        if (fromClient)
            return 0;
        owner.WriteMessage(message, false);
        delete message;
        return RELAY_DROP | RELAY_HANDED_OVER;
    }

    seParser* parser = owner.GetParser();
    if (parser != nullptr)
        parser->SetSessionData(conv);
    RelayFlags flags = fromClient ? owner.CryptOutgoingMessage(message, conv)
                                  : owner.CryptIncomingMessage(message, conv);
    conv->idleTimer.Reset();
    if (parser != nullptr)
        parser->SetSessionData(owner.GetSessionData());

    if (flags & RELAY_SESSION_CLOSED)
    {
        auto it = sessions.find(OscarNormalizeName(conv->peer));
        if (it != sessions.end() && it->second.get() == conv)
        {
            // AIM's line ends in one more line break.
            LOG_MSG(LOG_INFO, "%s: SessionEnd message for %s/%s\n%s", network,
                    conv->localUser.c_str(), conv->peer.c_str(),
                    std::strcmp(network, "AIM") == 0 ? "\r\n" : "");
            End(it);
        }
        return flags;
    }

    if (flags & RELAY_QUEUE)
    {
        // Held in the peer's conversation, not the session's own: the peer's
        // key decides when it leaves.
        if (fromClient && firstHeld && conv->IsQueueEmpty(false))
            firstHeld(message);
        conv->QueueMessage(message, !fromClient);
        return (flags & ~RELAY_QUEUE) | RELAY_DROP | RELAY_HANDED_OVER;
    }
    return flags;
}

void oscarPeerSessions::End(oscarPeerSessionMap::iterator it)
{
    // Texts held for the peer leave as the request timer running out would
    // let them: encrypted when a key exists, as they are otherwise. The AIM
    // client was already told they were sent.
    seSessionData* conv = it->second.get();
    conv->FlushQueue(true);
    conv->FlushQueue(false);
    sessions.erase(it);
}

void oscarPeerSessions::Sweep()
{
    AdoptLocalUser();
    seParser* parser = owner.GetParser();
    for (auto it = sessions.begin(); it != sessions.end();)
    {
        seSessionData* conv = it->second.get();
        if (parser != nullptr)
            parser->SetSessionData(conv);
        conv->CheckUserTimeouts();
        if (conv->IsReadyToRelay())
        {
            conv->FlushQueue(true);
            conv->FlushQueue(false);
        }
        conv->CheckUnderlayerWait();
        if (conv->idleTimer.IsExpired())
        {
            LOG_MSG(LOG_INFO, "%s: Session timeout for %s/%s\n", network, conv->localUser.c_str(),
                    conv->peer.c_str());
            if (parser != nullptr &&
                (conv->negotiatedLevel == CRYPTO_LEVEL_DH || conv->negotiatedLevel == CRYPTO_LEVEL_RSA))
                parser->SendSessionEndMessage();
            it = sessions.erase(it);
        }
        else
            ++it;
    }
    if (parser != nullptr)
        parser->SetSessionData(owner.GetSessionData());
}

void oscarPeerSessions::Clear()
{
    seParser* parser = owner.GetParser();
    if (parser != nullptr)
        parser->SetSessionData(owner.GetSessionData());
    sessions.clear();
}
