#include "engine/yahoo/yahoo_sessionconnection.h"

#include <algorithm>
#include <vector>

#include "engine/parser.h"
#include "engine/yahoo/yahoo_message.h"
#include "engine/yahoo/yahoo_parser.h"
#include "tools/config.h"
#include "tools/databuffer.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/text.h"

namespace
{

const size_t MARKER_LENGTH = 7;

// The system's control data a text packet carries behind the marker; false
// for a packet without.
bool ControlDataOf(yahooMessage* m, std::string& control)
{
    if (!m->IsTextMessage())
        return false;
    control = m->GetKey(63);
    if (control.compare(0, MARKER_LENGTH, YAHOO_CONTROL_MARKER) != 0)
        return false;
    control.erase(0, MARKER_LENGTH);
    return true;
}

// A control text the conversation answers whenever it comes: a key request
// (in a settled conversation too) or a "None" negotiation's state request.
bool IsAnsweredRequest(const std::string& headers)
{
    return seSessionData::IsKeyRequest(headers) || GetMimeHeader(headers, "MessageType") == "StateRequest";
}

// Whether control data from someone the room does not know yet may reach it:
// only the request that opens the negotiation of a room the local user
// joined, which names its members, and only from whoever invited him there
// or was named a member by the server's invitation. Anyone who knows the
// room's name could send one, and the first request decides the room's key.
bool MayOpenNegotiation(yahooSessionData* c, const std::string& sender, const std::string& headers)
{
    return c->invited && c->negotiator == nullptr && c->finished != 1 && seSessionData::IsKeyRequest(headers) &&
           c->IsInvitationName(sender);
}

// Whether name is or may become a participant of the conference: every join
// adds one, and so does the request that opens a joined room's negotiation,
// so the count is capped like the user lists peers send. A refusal is
// logged.
bool ConferenceHasRoomFor(yahooSessionData* c, const std::string& name)
{
    if (c->HasUser(name) || c->GetUserCount() < YAHOO_MAX_CONFERENCE_USERS)
        return true;
    LOG_MSG(LOG_ERROR, "Yahoo: conference %s is full (%d participants), %s not added\n",
            c->conferenceId.c_str(), c->GetUserCount(), name.c_str());
    return false;
}

}  // namespace

yahooSessionConnection::yahooSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      conversations(100),
      sessionId(0),
      waitingControlBytes(0),
      localUserAdopted(false),
      uses(0)
{
}

yahooSessionConnection::~yahooSessionConnection()
{
    // Normally gone already (OnSessionEnd); a session that never ran still
    // owns its table.
    DeleteAllConversations();
    // The own conversation gives its waiting bytes back to this session,
    // which must still be whole.
    Cleanup();
}

// --- Factories -------------------------------------------------------------------

seAbstractMessage* yahooSessionConnection::CreateMessage()
{
    if (IsGenericProxyConnection())
        return new seGenericMessage();
    yahooMessage* message = new yahooMessage();
    message->SetSessionId(sessionId);
    return message;
}

seParser* yahooSessionConnection::CreateParser()
{
    return new yahooParser(sessionData);
}

seSessionData* yahooSessionConnection::CreateSessionData()
{
    return new yahooSessionData(this, nullptr);
}

seNickConverter* yahooSessionConnection::CreateNickConverter()
{
    return nullptr;
}

std::string yahooSessionConnection::GetServerAddress()
{
    return g_config != nullptr ? g_config->GetParameter(NETWORK_YAHOO, PARAM_SERVER, "")
                               : std::string();
}

bool yahooSessionConnection::ReserveControlBytes(size_t bytes, bool own)
{
    const size_t bound =
        own ? YAHOO_MAX_WAITING_CONTROL_BYTES : YAHOO_MAX_WAITING_CONTROL_BYTES - YAHOO_RESERVED_CONTROL_BYTES;
    if (waitingControlBytes > bound || bytes > bound - waitingControlBytes)
        return false;
    waitingControlBytes += bytes;
    return true;
}

void yahooSessionConnection::ReleaseControlBytes(size_t bytes)
{
    waitingControlBytes -= bytes < waitingControlBytes ? bytes : waitingControlBytes;
}

// --- Conversation table --------------------------------------------------------------

yahooSessionData* yahooSessionConnection::FindConversation(const std::string& id) const
{
    auto it = conversations.find(yahooConversationKey{false, id});
    return it != conversations.end() ? it->second : nullptr;
}

yahooSessionData* yahooSessionConnection::FindConference(const std::string& room) const
{
    auto it = conversations.find(yahooConversationKey{true, room});
    return it != conversations.end() ? it->second : nullptr;
}

bool yahooSessionConnection::KeyOf(yahooMessage* m, const std::string& confId, const std::string& local,
                                   const std::string& peer, yahooConversationKey& key)
{
    key.conference = !confId.empty() || m->IsConference();
    key.id = !confId.empty() ? confId : m->IsConference() ? m->GetConferenceRoom() : local + " | " + peer;
    return !key.id.empty();
}

void yahooSessionConnection::RemoveConversation(const yahooConversationKey& key, bool sayGoodbye)
{
    auto it = conversations.find(key);
    if (it == conversations.end())
        return;
    yahooSessionData* c = it->second;
    conversations.erase(it);
    // A negotiation text still waiting is what lets the peer read the texts
    // sealed with the new key: without it they would reach the peer
    // unreadable, so they go with the conversation (each said in the log).
    const bool heldBack = c->HoldsTextsBack();
    // An ended conversation sends nothing more but its goodbye: a request
    // or negotiation text leaving later would open a conversation that no
    // longer exists on this side.
    c->DropWaitingControlTexts();
    c->delayedQueue.clear();
    bool goodbye = false;
    if (sayGoodbye && c->layerOn &&
        (c->negotiatedLevel == CRYPTO_LEVEL_DH || c->negotiatedLevel == CRYPTO_LEVEL_RSA) &&
        parser != nullptr)
    {
        // The peer's side keeps a finished conversation, and answers no new
        // request in it, until it is told that this one ended: without the
        // word, the next text would open a conversation the peer ignores
        // and leave in plain once its wait ran out.
        parser->SetSessionData(c);
        goodbye = parser->SendSessionEndMessage();
    }
    // Texts the user typed while the conversation waited for its key are
    // not lost with it: they leave as they would after the request timer.
    c->FlushQueue(true);
    if (!heldBack)
        c->FlushQueue(false);
    if (parser != nullptr && parser->GetSessionData() == c)
        parser->SetSessionData(sessionData);
    if (!goodbye || (!c->HasWaitingControlTexts() && c->delayedQueue.empty()))
    {
        delete c;
        return;
    }
    // The goodbye still waits its turn on the wire: the conversation is out
    // of the table, and goes once it has left.
    if (closing.size() >= YAHOO_MAX_CONVERSATIONS)
    {
        LOG_MSG(LOG_ERROR, "Yahoo: %u ended conversations still sending, the oldest one's last "
                "control texts not sent\n", static_cast<unsigned>(closing.size()));
        closing.pop_front();
    }
    closing.emplace_back(c);
}

bool yahooSessionConnection::MakeRoom(const std::string& peer, const std::string& id)
{
    auto oldest = conversations.end();
    for (auto it = conversations.begin(); it != conversations.end(); ++it)
        if (it->second->CanGiveWay() &&
            (oldest == conversations.end() || it->second->lastUse < oldest->second->lastUse))
            oldest = it;
    if (oldest == conversations.end())
        return false;
    // It has no key, so its peer is told nothing.
    LOG_MSG(LOG_INFO, "Yahoo: Session forgotten for %s/%s, %u conversations open, to make room "
            "for %s (VornConvID: %s)\n", oldest->second->localUser.c_str(),
            oldest->second->peer.c_str(), static_cast<unsigned>(conversations.size()), peer.c_str(),
            id.c_str());
    RemoveConversation(yahooConversationKey(oldest->first));
    return true;
}

void yahooSessionConnection::SendDueControlTexts()
{
    // The ended conversations first: their goodbye must not follow the
    // request of a new conversation with the same peer.
    for (auto it = closing.begin(); it != closing.end();)
    {
        yahooSessionData* c = it->get();
        c->SendDueControlTexts();
        c->CheckUnderlayerWait();
        if (!c->HasWaitingControlTexts() && c->delayedQueue.empty())
            it = closing.erase(it);
        else
            ++it;
    }
    for (auto& entry : conversations)
    {
        yahooSessionData* c = entry.second;
        if (!c->HasWaitingControlTexts())
            continue;
        const bool heldBack = c->HoldsTextsBack();
        c->SendDueControlTexts();
        // The texts that waited behind the negotiation follow it at once.
        if (heldBack && !c->HoldsTextsBack() && c->IsReadyToRelay())
            c->FlushQueue(false);
    }
}

void yahooSessionConnection::OnLoop()
{
    // Every pass: control texts leave when their time comes, also while the
    // session is busy relaying.
    SendDueControlTexts();
}

void yahooSessionConnection::AdoptLocalUser()
{
    if (localUserAdopted || sessionData == nullptr || sessionData->localUser.empty())
        return;
    // Conversations made before the server named the local user take the
    // name now: without it the peer's answers, addressed to that name, would
    // read as meant for someone else and the conversation never negotiate.
    for (auto& entry : conversations)
        if (entry.second->localUser.empty())
            entry.second->localUser = sessionData->localUser;
    localUserAdopted = true;
}

void yahooSessionConnection::DeleteAllConversations()
{
    if (parser != nullptr)
        parser->SetSessionData(sessionData);
    yahooSessionDataHashMap table;
    table.swap(conversations);
    for (auto& entry : table)
        delete entry.second;
    closing.clear();
}

int yahooSessionConnection::AcceptControlHeaders(yahooMessage*, const std::string&)
{
    return 1;
}

yahooSessionData* yahooSessionConnection::GetConversation(yahooMessage* m, bool* full)
{
    if (m == nullptr)
        return nullptr;

    std::string confId;
    stDataBuffer confUsers;
    bool haveUsers = false;
    std::string headers, text;
    if (m->GetHeadersAndText(headers, text))
    {
        AcceptControlHeaders(m, headers);
        confId = GetMimeHeader(headers, "VornConfID");
        std::string users = GetMimeHeader(headers, "VornConfUsers");
        if (!users.empty())
        {
            confUsers.SetString(Base64Decode(users));
            haveUsers = true;
        }
    }

    if (m->IsInvisibleMode())
    {
        LOG_MSG(LOG_INFO, "Yahoo: Invisible mode, closing all sessions\n");
        std::vector<yahooConversationKey> keys;
        for (const auto& entry : conversations)
            keys.push_back(entry.first);
        // The peers stay signed on and keep their side: each keyed one-to-one
        // peer is told. A conference is not: its members would drop the
        // room's conversation, and a room is negotiated only when someone
        // joins, so their texts would then leave in plain. They keep the
        // room's key, and where more than one of them is in it they answer
        // no new request: the user's texts into a room that had a key must
        // not leave unencrypted for want of one.
        for (const yahooConversationKey& key : keys)
        {
            yahooSessionData* c = conversations[key];
            if (key.conference && (c->HoldsAgreedKey() || c->keyLost) &&
                roomsThatLostTheirKey.size() < YAHOO_MAX_CONVERSATIONS)
                roomsThatLostTheirKey.insert(key.id);
            RemoveConversation(key, !key.conference);
        }
        return nullptr;
    }

    std::string local = m->GetLocalUser();
    if (local.empty() && sessionData != nullptr)
        local = sessionData->localUser;

    if (m->IsPeerLeaving())
    {
        // A status packet may name several contacts, one key 7 each: every
        // one of them has gone, and its conversation's key with it.
        for (const std::string& contact : m->GetStatusContacts())
        {
            const yahooConversationKey key{false, local + " | " + contact};
            if (conversations.count(key) == 0)
                continue;
            LOG_MSG(LOG_INFO, "Yahoo: Session closed for %s/%s (VornConvID: %s)\n", local.c_str(),
                    contact.c_str(), key.id.c_str());
            RemoveConversation(key);
        }
        return nullptr;
    }

    const std::string peer = m->GetPeerUser();
    if (peer.empty() || peer == "mq")
        return nullptr;

    yahooConversationKey key;
    // A conference packet without a room names no conversation.
    if (!KeyOf(m, confId, local, peer, key))
        return nullptr;
    const std::string& id = key.id;

    const uint16_t service = m->GetService();
    auto it = conversations.find(key);
    if (it == conversations.end())
    {
        // A room is made only by the local user's own client (an invitation,
        // a join, a text): whoever sends a conference packet names the room,
        // and a remote user alone must not fill the table with rooms that
        // never expire.
        if (!confId.empty() || service == YAHOO_SERVICE_CONF_LOGOFF ||
            (key.conference && m->IsFromServer()))
            return nullptr;
        if (conversations.size() >= YAHOO_MAX_CONVERSATIONS && !MakeRoom(peer, id))
        {
            // No text leaves unencrypted for want of a place: the client's is
            // withheld; one from the server passes as it came.
            if (full != nullptr)
                *full = true;
            if (!m->IsFromServer() && m->IsTextMessage())
                LOG_MSG(LOG_ERROR, "Yahoo: %u conversations already, text to %s not forwarded "
                        "(VornConvID: %s)\n", static_cast<unsigned>(conversations.size()),
                        peer.c_str(), id.c_str());
            else
                LOG_MSG(LOG_ERROR, "Yahoo: %u conversations already, none made for %s/%s "
                        "(VornConvID: %s)\n", static_cast<unsigned>(conversations.size()),
                        local.c_str(), peer.c_str(), id.c_str());
            return nullptr;
        }
        yahooSessionData* c = new yahooSessionData(this, local.c_str());
        c->localUser = sessionData != nullptr ? sessionData->localUser : std::string();
        c->peer = peer;
        c->serviceName = serviceName;
        c->StartRequestTimeout();
        c->idleTimer.SetTimeout(YAHOO_IDLE_TIMEOUT);
        sessionId = m->GetSessionId();
        conversations[key] = c;
        if (service != YAHOO_SERVICE_CONF_INVITE && service != YAHOO_SERVICE_CONF_ADDINVITE &&
            service != YAHOO_SERVICE_CONF_LOGON)
            c->SetUserLevel(peer, CRYPTO_LEVEL_PENDING);
        c->SetSessionIdFrom(m);
        if (key.conference)
            c->conferenceId = id;
        // Only the local client makes a room: a join is the user's own.
        c->invited = service == YAHOO_SERVICE_CONF_LOGON;
        if (c->invited)
        {
            // The client's own join names the members of the invitation the
            // user took up, its inviter among them: the invitation itself may
            // have expired, or strangers' invitations kept it from being noted.
            // A stranger's invitation into a room of the same name counts
            // only if the join names him too.
            std::set<std::string> joinNames;
            for (const std::string& name : m->GetNames({3}))
                if (!EqualsNoCase(name, c->localUser))
                    joinNames.insert(name);
            c->invitationNames = invitations.Take(id, joinNames);
            c->invitationNames.insert(joinNames.begin(), joinNames.end());
        }
        c->clientTookPart = !m->IsFromServer();
        c->keyLost = key.conference && roomsThatLostTheirKey.erase(id) != 0;
        c->lastUse = ++uses;
        LOG_MSG(LOG_INFO, "Yahoo: New Session %s/%s (VornConvID: %s)\n", local.c_str(), peer.c_str(),
                id.c_str());
        return c;
    }

    yahooSessionData* c = it->second;
    if (key.conference && m->IsFromServer() && !headers.empty() && !c->HasUser(peer) &&
        !MayOpenNegotiation(c, peer, headers))
    {
        // Anyone can name a room: control data from someone who is no
        // participant would make him one, and his key exchange would be
        // answered with the room's key.
        LOG_MSG(LOG_ERROR, "Yahoo: control data from %s, no participant of conference %s, "
                "ignored\n", peer.c_str(), id.c_str());
        return nullptr;
    }
    if (!m->IsFromServer())
        c->clientTookPart = true;
    c->lastUse = ++uses;
    // A room's latest speaker; a one-to-one conversation keeps the peer it
    // was made for, the only one whose packets reach it.
    if (key.conference)
        c->peer = peer;
    if (!confId.empty() && !c->HasUser(peer) && ConferenceHasRoomFor(c, peer))
        c->SetUserLevel(peer, CRYPTO_LEVEL_PENDING);
    if (haveUsers)
    {
        // The names come from a peer: the buffer bounds how many, and the
        // participant count is capped. One pass over the list: taking names
        // off its front one by one would copy the rest each time, quadratic
        // in a list of tens of thousands of short names.
        unsigned refused = 0;
        const std::string list = confUsers.ToString();
        for (size_t start = 0, end; (end = list.find('\0', start)) != std::string::npos && end > start;
             start = end + 1)
        {
            const std::string name = list.substr(start, end - start);
            if (c->GetUserCount() >= YAHOO_MAX_CONFERENCE_USERS && !c->HasUser(name))
            {
                ++refused;
                continue;
            }
            LOG_MSG(LOG_INFO, "Yahoo: Adding user '%s' to the conference (VornConvID: %s)\n",
                    name.c_str(), id.c_str());
            if (!EqualsNoCase(name, local) && !c->HasUser(name))
                c->SetUserLevel(name, CRYPTO_LEVEL_PENDING);
        }
        if (refused != 0)
            LOG_MSG(LOG_ERROR, "Yahoo: conference %s is full (%d participants), %u more names "
                    "not added\n", id.c_str(), c->GetUserCount(), refused);
    }
    return c;
}

// --- Relay hooks -----------------------------------------------------------------

RelayFlags yahooSessionConnection::FilterMessage(seAbstractMessage* message, bool fromClient)
{
    yahooMessage* m = dynamic_cast<yahooMessage*>(message);
    if (m == nullptr)
        return 0;

    AdoptLocalUser();
    switch (m->GetService())
    {
    case YAHOO_SERVICE_CONF_INVITE:
    {
        if (!fromClient)
        {
            NoteInvitation(m);
            break;
        }
        yahooSessionData* c = GetConversation(m);
        if (c == nullptr)
            break;
        for (int n = 0;; ++n)
        {
            std::string name = m->GetInvitee(n);
            if (name.empty() || !c->AddInvitee(name))
                break;
            LOG_MSG(LOG_INFO, "Yahoo: Adding '%s' to the invite list\n", name.c_str());
        }
        break;
    }
    case YAHOO_SERVICE_CONF_ADDINVITE:
    {
        if (!fromClient)
        {
            NoteInvitation(m);
            break;
        }
        yahooSessionData* c = GetConversation(m);
        if (c == nullptr)
            break;
        std::string list = m->GetPeerUser();
        while (!list.empty() && c->inviteList.size() < YAHOO_MAX_LIST_NAMES)
        {
            size_t comma = list.find(',');
            std::string name = list.substr(0, comma);
            list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
            c->AddInvitee(name);
            LOG_MSG(LOG_INFO, "Yahoo: Adding '%s' to the invite list\n", name.c_str());
        }
        break;
    }
    case YAHOO_SERVICE_CONF_LOGON:
    {
        yahooSessionData* c = GetConversation(m);
        if (fromClient || c == nullptr)
            break;
        const std::string joiner = m->GetPeerUser();
        if (!ConferenceHasRoomFor(c, joiner))
            break;
        c->SetUserLevel(joiner, CRYPTO_LEVEL_PENDING);
        // The server names the joiner in lower case, while an invitation
        // keeps the name as the user typed it; Yahoo names do not differ
        // by case, so neither does the match.
        size_t i = 0;
        while (i < c->inviteList.size() && !EqualsNoCase(c->inviteList[i], joiner))
            ++i;
        if (i == c->inviteList.size())
            break;
        if (!c->requestSent || c->finished == 1)
        {
            // The wait for the answer runs before the request can leave.
            if (c->finished != 1)
                c->StartRequestTimeout();
            if (parser != nullptr)
            {
                parser->SetSessionData(c);
                // This request is the conversation's first: the client's
                // first text must not send another and restart the wait.
                if (parser->SendCryptoRequest(joiner))
                    c->peerSilent = false;
                parser->SetSessionData(sessionData);
            }
            c->requestSent = true;
        }
        else if (c->AddJoiner(joiner))
            LOG_MSG(LOG_INFO, "Yahoo: Adding '%s' to the join list\n", joiner.c_str());
        c->inviteList.erase(c->inviteList.begin() + static_cast<long>(i));
        LOG_MSG(LOG_INFO, "Yahoo: Removing '%s' from the invite list\n", joiner.c_str());
        break;
    }
    case YAHOO_SERVICE_CONF_LOGOFF:
    {
        yahooSessionData* c = GetConversation(m);
        if (c == nullptr)
            break;
        const std::string room = m->GetConferenceRoom();
        if (!fromClient)
        {
            const std::string leaver = c->peer;
            // Anyone can name a room he never was in.
            if (!c->HasUser(leaver))
                break;
            LOG_MSG(LOG_INFO, "Yahoo: remote user %s has left the conference (VornConvID: %s))\n",
                    leaver.c_str(), room.c_str());
            c->RemoveUser(leaver);
            if (c->negotiator != nullptr)
                c->negotiator->OnUserLeft(leaver);
            if (c->GetUserCount() == 0)
            {
                LOG_MSG(LOG_INFO, "Yahoo: last user has left the conference (VornConvID: %s))\n",
                        room.c_str());
                RemoveConversation(yahooConversationKey{true, room});
            }
        }
        else
        {
            LOG_MSG(LOG_INFO, "Yahoo: local user has left the conference (VornConvID: %s)\n",
                    room.c_str());
            RemoveConversation(yahooConversationKey{true, room});
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

void yahooSessionConnection::NoteInvitation(yahooMessage* m)
{
    // The server stamps who invites; the members are those the invitation
    // names, in the room or invited along.
    const std::string room = m->GetConferenceRoom();
    const std::vector<std::string> inviters = m->GetNames({50});
    if (room.empty() || inviters.empty())
        return;
    const std::string& inviter = inviters.front();
    std::vector<std::string> members = m->GetNames({52, 53});
    if (sessionData != nullptr)
        members.erase(std::remove_if(members.begin(), members.end(),
                                     [&](const std::string& name) {
                                         return EqualsNoCase(name, sessionData->localUser);
                                     }),
                      members.end());
    if (invitations.Note(room, inviter, members))
        LOG_MSG(LOG_INFO, "Yahoo: invitation from %s into conference %s noted\n", inviter.c_str(),
                room.c_str());
}

bool yahooSessionConnection::IsSealedText(yahooMessage* m)
{
    std::string control, headers, text;
    if (ControlDataOf(m, control) || !m->GetHeadersAndText(headers, text))
        return false;
    return !GetMimeHeader(headers, "Via").empty() && HexToUInt64(GetMimeHeader(headers, "KeyNum")) != 0;
}

bool yahooSessionConnection::IsClientControlText(yahooMessage* m)
{
    std::string headers, text;
    return m->GetHeadersAndText(headers, text) &&
           GetMimeHeader(headers, "Content-Type") == "text/x-tormel";
}

bool yahooSessionConnection::IsControlPiece(yahooMessage* m)
{
    std::string control;
    return ControlDataOf(m, control) && yahooSplitReassembler::IsPiece(control);
}

bool yahooSessionConnection::ReassembleControlText(yahooMessage* m)
{
    std::string control;
    if (!ControlDataOf(m, control))
        return true;
    std::string whole;
    switch (reassembler.Add(m->GetPeerUser(), control, whole))
    {
    case yahooSplitReassembler::SPLIT_NONE:
        return true;
    case yahooSplitReassembler::SPLIT_COMPLETE:
        if (m->SetKey(63, YAHOO_CONTROL_MARKER + whole))
            return true;
        LOG_MSG(LOG_ERROR, "Yahoo: joined control text does not fit into a packet, dropped\n");
        return false;
    default:
        return false;
    }
}

yahooSessionData* yahooSessionConnection::FindConversationOf(yahooMessage* m)
{
    std::string headers, text, confId;
    if (m->GetHeadersAndText(headers, text))
        confId = GetMimeHeader(headers, "VornConfID");
    std::string local = m->GetLocalUser();
    if (local.empty() && sessionData != nullptr)
        local = sessionData->localUser;
    yahooConversationKey key;
    if (!KeyOf(m, confId, local, m->GetPeerUser(), key))
        return nullptr;
    auto it = conversations.find(key);
    return it != conversations.end() ? it->second : nullptr;
}

RelayFlags yahooSessionConnection::PassUntouched(yahooSessionData* c, yahooMessage* m, bool fromClient)
{
    // The local client runs the protocol with this contact itself: its
    // texts and control data pass as they are, in both directions. The
    // relay would strip the control data of a packet from the server after
    // a crypt step, so that one is written here.
    c->idleTimer.Reset();
    if (fromClient)
        return 0;
    WriteMessage(m, false);
    delete m;
    return RELAY_DROP | RELAY_HANDED_OVER;
}

RelayFlags yahooSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
{
    yahooMessage* m = dynamic_cast<yahooMessage*>(message);
    if (m == nullptr || parser == nullptr)
        return 0;

    if (!fromClient)
    {
        // A piece for a conversation whose layer the client runs itself
        // reaches it as it came: the client joins its pieces itself.
        yahooSessionData* known = IsControlPiece(m) ? FindConversationOf(m) : nullptr;
        if (known != nullptr && !known->layerOn)
            return PassUntouched(known, m, fromClient);
        // Any other piece is kept until its text is whole; only the whole
        // text means anything to the conversation.
        if (!ReassembleControlText(m))
            return RELAY_DROP;
    }

    bool full = false;
    yahooSessionData* c = GetConversation(m, &full);
    if (c == nullptr)
    {
        if (fromClient)
            return full && m->IsTextMessage() ? RELAY_DROP : 0;
        // No conversation holds a key for a sealed text: the client is shown
        // what it is shown for any text without its key, never the header
        // block and base64.
        yahooParser* yahoo = dynamic_cast<yahooParser*>(parser);
        if (yahoo != nullptr && IsSealedText(m))
        {
            LOG_MSG(LOG_INFO, "Yahoo: encrypted text from %s reaches no conversation, shown as "
                    "without its key\n", m->GetPeerUser().c_str());
            yahoo->ShowUnknownKey(m);
        }
        return 0;
    }
    // The switch is per conversation: the client may run the protocol with
    // one contact while the relay keeps encrypting for all the others.
    if (!c->layerOn)
        return PassUntouched(c, m, fromClient);
    std::string control;
    if (!fromClient && ControlDataOf(m, control) && IsAnsweredRequest(control) &&
        c->AnswerWaits(m->GetPeerUser()))
    {
        // Each request would queue one more answer, all waiting their turn
        // at the conversation's pace: the one that waits answers them all.
        LOG_MSG(LOG_ERROR, "Yahoo: request from %s while the answer to the last one still waits, "
                "ignored\n", m->GetPeerUser().c_str());
        return RELAY_DROP;
    }
    // A text the negotiation needed could not be sent: the client's text asks
    // anew, and is withheld while that request cannot go either.
    if (fromClient && c->WithholdsTexts() && m->IsTextMessage() && !IsClientControlText(m))
        c->RetryNegotiation();
    // A text must not overtake the negotiation text that lets the peer read
    // it: it waits, unread, and is sealed when it leaves. The client's own
    // control text still meets the crypt step, which looks out for it.
    if (fromClient && c->HoldsTextsBack() && m->IsTextMessage() && !IsClientControlText(m))
    {
        c->idleTimer.Reset();
        c->QueueMessage(m, false);
        return RELAY_DROP | RELAY_HANDED_OVER;
    }

    parser->SetSessionData(c);
    RelayFlags flags = fromClient ? CryptOutgoingMessage(m, c) : CryptIncomingMessage(m, c);
    c->idleTimer.Reset();
    parser->SetSessionData(sessionData);

    if (flags & RELAY_SESSION_CLOSED)
    {
        LOG_MSG(LOG_INFO, "Yahoo: SessionEnd message for %s/%s\n", c->localUser.c_str(),
                c->peer.c_str());
        for (const auto& entry : conversations)
            if (entry.second == c)
            {
                RemoveConversation(yahooConversationKey(entry.first));
                break;
            }
        return flags;
    }
    if (flags & RELAY_QUEUE)
    {
        c->QueueMessage(m, !fromClient);
        return (flags & ~RELAY_QUEUE) | RELAY_DROP | RELAY_HANDED_OVER;
    }
    return flags;
}

// --- Housekeeping --------------------------------------------------------------------

void yahooSessionConnection::OnIdle()
{
    reassembler.Expire();
    invitations.Expire();
    if (parser == nullptr)
        return;

    bool restart = true;
    while (restart)
    {
        restart = false;
        for (auto it = conversations.begin(); it != conversations.end(); ++it)
        {
            yahooSessionData* c = it->second;
            parser->SetSessionData(c);
            c->CheckUserTimeouts();
            if (c->IsReadyToRelay())
            {
                c->FlushQueue(true);
                if (!c->HoldsTextsBack())
                    c->FlushQueue(false);
            }
            c->CheckUnderlayerWait();

            while (c->finished == 1 && !c->joinList.empty())
            {
                const std::string name = c->joinList.front();
                parser->SetSessionData(c);
                parser->SendCryptoRequest(name);
                parser->SetSessionData(sessionData);
                LOG_MSG(LOG_INFO, "Yahoo: Removing %s from the join list\n", name.c_str());
                c->joinList.erase(c->joinList.begin());
            }

            if (!c->IsConference() && c->idleTimer.IsExpired())
            {
                LOG_MSG(LOG_INFO, "Yahoo: Session timeout for %s/%s\n", c->localUser.c_str(),
                        c->peer.c_str());
                parser->SetSessionData(sessionData);
                RemoveConversation(yahooConversationKey(it->first), true);
                // The table changed under the walk: start it again.
                restart = true;
                break;
            }
        }
    }
    parser->SetSessionData(sessionData);
    // What the housekeeping sent (join requests, goodbyes) takes its turn
    // now, so that the session's wait knows when.
    SendDueControlTexts();
}

void yahooSessionConnection::OnSessionEnd()
{
    DeleteAllConversations();
}
