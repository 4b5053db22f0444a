#include "engine/msn/msn_sessionconnection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "engine/mainconnection.h"
#include "engine/msn/msn_mainconnection.h"
#include "engine/msn/msn_message.h"
#include "engine/msn/msn_parser.h"
#include "engine/msn/msn_protocol.h"
#include "engine/nickconverter.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"
#include "tools/socket.h"
#include "tools/text.h"
#include "tools/timeout.h"

msnSessionConnection::msnSessionConnection(seMainConnection* owner, stSocket* client)
    : seSessionConnection(owner, client),
      switchboardListener(nullptr),
      kind(MSN_SESSION_NOTIFICATION),
      invitation(false),
      ending(false),
      firstMessage(true),
      parent(nullptr),
      firstJoin(true),
      handoverConverter(nullptr)
{
}

msnSessionConnection::msnSessionConnection(seMainConnection* owner, msnSessionConnection* parent,
                                           stServerSocket* listener, const std::string& address,
                                           const std::string& localUser,
                                           seNickConverter* converter, bool invitation,
                                           const std::string& inviter)
    : seSessionConnection(owner, nullptr),
      switchboardListener(listener),
      switchboardAddress(address),
      kind(MSN_SESSION_SWITCHBOARD),
      invitation(invitation),
      inviter(inviter),
      ending(false),
      firstMessage(false),
      parent(parent),
      firstJoin(true),
      handoverLocalUser(localUser),
      handoverConverter(converter)
{
}

msnSessionConnection::~msnSessionConnection()
{
    CloseSwitchboardListener();
    delete handoverConverter;
}

void msnSessionConnection::CloseSwitchboardListener()
{
    if (switchboardListener)
    {
        switchboardListener->Close();
        delete switchboardListener;
        switchboardListener = nullptr;
    }
}

seAbstractMessage* msnSessionConnection::CreateMessage()
{
    if (IsGenericProxyConnection())
    {
        kind = MSN_SESSION_GENERIC;
        firstMessage = false;
        return new seGenericMessage();
    }
    return new msnMessage();
}

seParser* msnSessionConnection::CreateParser()
{
    return new msnParser(sessionData);
}

seSessionData* msnSessionConnection::CreateSessionData()
{
    seSessionData* data = new seSessionData(this);
    data->textFormat = TEXT_FORMAT_UTF8;
    if (!handoverLocalUser.empty())
        data->localUser = handoverLocalUser;
    return data;
}

seNickConverter* msnSessionConnection::CreateNickConverter()
{
    if (handoverConverter)
    {
        seNickConverter* converter = handoverConverter;
        handoverConverter = nullptr;
        return converter;
    }
    return new seNickConverter(TEXT_FORMAT_UTF8);
}

std::string msnSessionConnection::GetServerAddress()
{
    if (!switchboardAddress.empty())
        return switchboardAddress;
    return g_config ? g_config->GetParameter(NETWORK_MSN, PARAM_SERVER, nullptr) : std::string();
}

void msnSessionConnection::OnSessionStart()
{
    if (!switchboardListener)
        return;

    stTimeout deadline(SWITCHBOARD_ACCEPT_TIMEOUT);
    CloseClientSocket();
    while (!clientSocket && !deadline.IsExpired() && !stStopRequested())
    {
        std::unique_ptr<stSocket> accepted = switchboardListener->Accept(100);
        if (!accepted)
            continue;
        stIPV4Address peer;
        accepted->GetPeer(peer);
        LOG_MSG(LOG_INFO, "%s: connection received from %d.%d.%d.%d\n", GetName().c_str(),
                peer.GetByte(0), peer.GetByte(1), peer.GetByte(2), peer.GetByte(3));
        clientSocket = accepted.release();
    }
    CloseSwitchboardListener();
}

void msnSessionConnection::OnLoop()
{
    if (kind == MSN_SESSION_NOTIFICATION)
        WriteStatusLines();
}

void msnSessionConnection::OnIdle()
{
    if (kind == MSN_SESSION_SWITCHBOARD)
        ProcessJoinList();
}

void msnSessionConnection::OnSessionEnd()
{
    // No new switchboard session may find this one through a cookie from now
    // on; the chat list below is then final.
    msnMainConnection* listener = dynamic_cast<msnMainConnection*>(owner);
    if (listener && kind != MSN_SESSION_SWITCHBOARD)
        listener->RemoveCKIs(this);

    msnSessionConnection* up = parent.load();
    // Clearing the participants' prefixes reaches the parent's contact list;
    // it must happen while the parent is sure to exist.
    if (up && sessionData)
        sessionData->ReleaseUsers();

    std::lock_guard<std::mutex> lock(chatMutex);
    ending = true;
    if (up)
        up->RemoveChatSession(this);
    // All of them wind down at once; then each is joined.
    for (msnSessionConnection* session : chatSessions)
        session->RequestStop();
    for (msnSessionConnection* session : chatSessions)
    {
        // A thread that never ran has nothing to join; the listener joins
        // ended ones when it deletes them.
        if (session->IsAlive())
        {
            session->Delete();
            session->Wait();
        }
        session->parent = nullptr;
    }
    chatSessions.clear();
}

void msnSessionConnection::OnUserNameChanged(const std::string& user)
{
    if (kind == MSN_SESSION_NOTIFICATION)
        Main_OnUserNameChangedMessage(user);
    else if (kind == MSN_SESSION_SWITCHBOARD)
        ForwardUserNameChanged(user);
}

void msnSessionConnection::OnTextWithheld(seAbstractMessage* message, bool clientToServer)
{
    msnMessage* msn = dynamic_cast<msnMessage*>(message);
    if (!clientToServer || !msn || !msn->IsCommand("MSG"))
        return;
    const std::string mode = msn->GetParam(2);
    if (mode != "N" && mode != "A" && mode != "D")
        return;
    AnswerClient("NAK", msn->GetParam(1));
}

void msnSessionConnection::AnswerClient(const char* head, const std::string& id)
{
    // The id goes back into a command line of its own: only a plain token.
    if (id.empty() || id.size() > 16 ||
        std::any_of(id.begin(), id.end(), [](char c) { return c <= ' ' || c > '~'; }))
        return;
    msnMessage answer;
    answer.SetCommandLine(std::string(head) + " " + id + "\r\n");
    WriteMessage(&answer, false);
}

RelayFlags msnSessionConnection::RefuseRedirect(msnMessage* message)
{
    // An invitation has nobody waiting on this side; the client's own
    // request does, under its transaction id.
    if (message->IsCommand("XFR"))
        AnswerClient(SWITCHBOARD_REFUSED_ERROR, message->GetParam(1));
    return RELAY_DROP;
}

RelayFlags msnSessionConnection::FilterMessage(seAbstractMessage* message, bool fromClient)
{
    msnMessage* msn = dynamic_cast<msnMessage*>(message);
    if (!msn)
    {
        firstMessage = false;
        return 0;
    }

    if (firstMessage)
    {
        firstMessage = false;
        const std::string cookie = msn->GetCKI();
        if (!cookie.empty() && fromClient)
        {
            const std::string user = msn->GetLocalUser();
            if (sessionData)
                sessionData->localUser = user;
            msnMainConnection* listener = dynamic_cast<msnMainConnection*>(owner);
            msnSessionConnection* found = listener ? listener->MatchCKI(this, user, cookie) : nullptr;
            if (!found)
            {
                // Not forwarded: the server must not see a login that this
                // system cannot tie to a client.
                LOG_MSG(LOG_ERROR, "%s: no session is matching CKI Entry %s %s, closing\n",
                        GetName().c_str(), user.c_str(), cookie.c_str());
                return RELAY_DROP | RELAY_CLOSE;
            }
            delete nickConverter;
            nickConverter = CreateNickConverter();
            kind = MSN_SESSION_SWITCHBOARD;
        }
    }

    if (kind == MSN_SESSION_NOTIFICATION)
        return OnNotificationMessage(msn, fromClient);
    if (kind == MSN_SESSION_SWITCHBOARD)
        return OnSwitchboardMessage(msn, fromClient);
    return 0;
}

RelayFlags msnSessionConnection::CryptMessage(seAbstractMessage* message, bool fromClient)
{
    if (kind != MSN_SESSION_SWITCHBOARD)
        return 0;
    return CryptSwitchboardMessage(message, fromClient);
}

RelayFlags msnSessionConnection::CryptSwitchboardMessage(seAbstractMessage* message, bool fromClient)
{
    return fromClient ? CryptOutgoingMessage(message) : CryptIncomingMessage(message);
}

RelayFlags msnSessionConnection::OnNotificationMessage(msnMessage* message, bool fromClient)
{
    if (fromClient || !message->IsSwitchboardRedirect())
        return 0;

    if (mode != MODE_DIRECT)
    {
        const std::string cookie = message->GetCKI();
        msnMainConnection* listener = dynamic_cast<msnMainConnection*>(owner);
        if (!cookie.empty() && listener)
            listener->RegisterCKI(this, sessionData ? sessionData->localUser : std::string(), cookie);
        return 0;
    }

    // Without a listener to own it, a switchboard session would have nobody
    // to delete it: the redirect then passes unchanged.
    if (!owner || !clientSocket)
        return 0;

    const std::string target = message->GetRedirectAddress();
    const bool invited = message->IsCommand("RNG");
    // The server names the inviter: the only name here that a stranger
    // cannot choose.
    const std::string inviter = invited ? message->GetParam(5) : std::string();
    // Only this thread adds to the list in direct mode: the count cannot grow
    // before the new session is on it.
    const int cap = invited ? INVITED_SWITCHBOARD_CAP : OWN_SWITCHBOARD_CAP;
    if (GetChatSessionCount(invited) >= static_cast<size_t>(cap))
    {
        LOG_MSG(LOG_ERROR, "%s: %d switchboard sessions %s open already, redirect to %s dropped\n",
                GetName().c_str(), cap, invited ? "of invitations" : "of the client's requests",
                target.c_str());
        return RefuseRedirect(message);
    }
    if (invited && GetInviterSessionCount(inviter) >= INVITER_SWITCHBOARD_CAP)
    {
        LOG_MSG(LOG_ERROR, "%s: %d switchboard sessions of invitations from %s open already, "
                "redirect to %s dropped\n", GetName().c_str(),
                static_cast<int>(INVITER_SWITCHBOARD_CAP), inviter.c_str(),
                target.c_str());
        return RefuseRedirect(message);
    }
    stIPV4Address bind;
    stServerSocket* listener = new stServerSocket();
    if (!bind.SetHost(bindAddress) || !listener->Listen(bind))
    {
        LOG_MSG(LOG_ERROR, "%s: unable to open a switchboard listener on %s, redirect to %s dropped\n",
                GetName().c_str(), bindAddress.c_str(), target.c_str());
        delete listener;
        return RefuseRedirect(message);
    }

    stIPV4Address local;
    stIPV4Address listening;
    clientSocket->GetLocal(local);
    listener->GetLocal(listening);
    char address[64];
    snprintf(address, sizeof address, "%d.%d.%d.%d:%d", local.GetByte(0), local.GetByte(1),
             local.GetByte(2), local.GetByte(3), listening.GetPort());
    message->SetRedirectAddress(address);

    seNickConverter* converter = nickConverter ? new seNickConverter(*nickConverter) : nullptr;
    msnSessionConnection* session =
        new msnSessionConnection(owner, this, listener, target,
                                 sessionData ? sessionData->localUser : std::string(), converter,
                                 invited, inviter);
    // On the chat list before its thread runs, so that this session's end
    // stops it; in the listener's list only after the start, as the listener
    // itself does: a session whose start failed then counts as ended when it
    // is added, and the listener's next look deletes it with its listening
    // socket, whenever it last looked.
    AddChatSession(session);
    const bool started = session->StartThread();
    owner->AddSession(session);
    if (!started)
    {
        RemoveChatSession(session);
        // Its address points at a listener that nobody serves.
        LOG_MSG(LOG_ERROR, "%s: switchboard session not started, redirect to %s dropped\n",
                GetName().c_str(), target.c_str());
        return RefuseRedirect(message);
    }
    return 0;
}

RelayFlags msnSessionConnection::OnSwitchboardMessage(msnMessage* message, bool fromClient)
{
    if (!sessionData)
        return 0;
    const std::string peer = message->GetPeerUser();

    if (fromClient)
    {
        // A client that counted the payload in characters rather than bytes
        // leaves the rest of its text to be read as a command line, and a
        // tail such as "BTW the code is 4711" looks like one; whatever follows
        // is out of step too. Once texts leave encrypted none of it may reach
        // the server: only what a client sends on a switchboard passes.
        if (TextsLeaveEncrypted() && !IsClientSwitchboardCommand(message->GetLine()))
        {
            LOG_MSG(LOG_ERROR,
                    "MSN: client line to '%s' is not a switchboard command, the message framing is "
                    "lost: not forwarded, switchboard session closed\n",
                    sessionData->peer.c_str());
            return RELAY_DROP | RELAY_CLOSE;
        }
        if (message->IsCommand("CAL"))
        {
            if (callList.size() >= CALL_LIST_CAP)
            {
                LOG_MSG(LOG_ERROR, "MSN: call list full, forgetting '%s'\n", callList.front().c_str());
                callList.pop_front();
            }
            callList.push_back(peer);
            LOG_MSG(LOG_INFO, "MSN: Adding '%s' to call list\n", peer.c_str());
        }
        return 0;
    }

    if (message->IsCommand("JOI"))
    {
        sessionData->SetUserLevel(peer, CRYPTO_LEVEL_PENDING);
        LOG_MSG(LOG_INFO, "MSN: JOI command from '%s'\n", peer.c_str());
        auto called = std::find(callList.begin(), callList.end(), peer);
        if (called == callList.end())
        {
            LOG_MSG(LOG_ERROR, "MSN: JOI from '%s' without CAL\n", peer.c_str());
            return 0;
        }
        if (firstJoin || sessionData->finished == 1)
        {
            // The timer runs before the request leaves: the answer, and
            // anything that waits for it, may come at once.
            if (sessionData->finished != 1)
                sessionData->StartRequestTimeout();
            sessionData->peerSilent = false;
            firstJoin = false;
            if (parser)
                parser->SendCryptoRequest(nullptr);
        }
        else
        {
            joinList.push_back(peer);
            LOG_MSG(LOG_INFO, "MSN: Adding '%s' to the join list\n", peer.c_str());
        }
        LOG_MSG(LOG_INFO, "MSN: Removing '%s' from the call list\n", peer.c_str());
        callList.erase(called);
        return 0;
    }

    if (message->IsCommand("IRO"))
    {
        sessionData->SetUserLevel(peer, CRYPTO_LEVEL_PENDING);
        sessionData->StartRequestTimeout();
        return 0;
    }

    if (message->IsPeerLeaving())
    {
        sessionData->RemovePeer();
        if (sessionData->GetNegotiator())
            sessionData->GetNegotiator()->OnUserLeft(peer);
        sessionData->SetPeerPrefix("");
        if (sessionData->GetUserCount() == 0)
            return RELAY_CLOSE;
    }
    return 0;
}

bool msnSessionConnection::TextsLeaveEncrypted() const
{
    if (!sessionData || !sessionData->layerOn)
        return false;
    // Keyed, or holding texts until the peer's answer brings a key.
    return sessionData->currentKeyNum != 0 || !sessionData->IsReadyToRelay();
}

void msnSessionConnection::ProcessJoinList()
{
    if (!sessionData || sessionData->finished != 1)
        return;
    while (!joinList.empty())
    {
        const std::string name = joinList.back();
        if (parser)
            parser->SendCryptoRequest(name);
        LOG_MSG(LOG_INFO, "MSN: Removing '%s' from join list\n", name.c_str());
        joinList.pop_back();
    }
}

void msnSessionConnection::ForwardUserNameChanged(const std::string& user)
{
    msnSessionConnection* up = parent.load();
    if (up)
        up->OnUserNameChanged(user);
}

void msnSessionConnection::Main_OnUserNameChangedMessage(const std::string& user)
{
    std::string status;
    if (!nickConverter || user.empty() || !nickConverter->GetStatus(user, status))
        return;
    {
        std::lock_guard<std::mutex> lock(statusLineMutex);
        statusLineUsers.insert(user);
    }
    // Called on a switchboard session's thread: this session may be idle.
    Wake();
}

void msnSessionConnection::WriteStatusLines()
{
    std::set<std::string> users;
    {
        std::lock_guard<std::mutex> lock(statusLineMutex);
        users.swap(statusLineUsers);
    }
    for (const std::string& user : users)
    {
        std::string nick;
        std::string status;
        if (!nickConverter->GetServerNick(user, nick) || !nickConverter->GetStatus(user, status))
            continue;
        std::string info;
        nickConverter->GetClientInfo(user, info);

        const std::string line = "NLN " + status + " " + user + " " + nick + info + "\r\n";
        msnMessage message;
        message.SetCommandLine(line);
        WriteMessage(&message, false);
        LOG_MSG(LOG_INFO, "Main_OnUserNameChangedMessage(): '%s' -> '%s'\n", user.c_str(), line.c_str());
    }
}

bool msnSessionConnection::AddChatSession(msnSessionConnection* session)
{
    std::lock_guard<std::mutex> lock(chatMutex);
    if (ending || !session)
        return false;
    chatSessions.push_back(session);
    session->parent = this;
    // While this session is not ending its converter stays in place, and the
    // new session gets its copy here rather than reading it later.
    if (!session->handoverConverter && nickConverter)
        session->handoverConverter = new seNickConverter(*nickConverter);
    return true;
}

void msnSessionConnection::RemoveChatSession(msnSessionConnection* session)
{
    // The parent holds chatMutex while it stops and joins its sessions, so a
    // session leaving must never block on it.
    for (;;)
    {
        if (ending)
            return;
        if (chatMutex.try_lock())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(chatMutex, std::adopt_lock);
    if (ending)
        return;
    auto it = std::find(chatSessions.begin(), chatSessions.end(), session);
    if (it != chatSessions.end())
    {
        chatSessions.erase(it);
        session->parent = nullptr;
    }
}

void msnSessionConnection::DetachFromParent()
{
    msnSessionConnection* up = parent.load();
    if (!up)
        return;
    std::lock_guard<std::mutex> lock(up->chatMutex);
    auto it = std::find(up->chatSessions.begin(), up->chatSessions.end(), this);
    if (it != up->chatSessions.end())
        up->chatSessions.erase(it);
    parent = nullptr;
}

size_t msnSessionConnection::GetChatSessionCount()
{
    std::lock_guard<std::mutex> lock(chatMutex);
    return chatSessions.size();
}

size_t msnSessionConnection::GetChatSessionCount(bool invitations)
{
    std::lock_guard<std::mutex> lock(chatMutex);
    return static_cast<size_t>(
        std::count_if(chatSessions.begin(), chatSessions.end(),
                      [invitations](const msnSessionConnection* s) { return s->invitation == invitations; }));
}

size_t msnSessionConnection::GetInviterSessionCount(const std::string& name)
{
    std::lock_guard<std::mutex> lock(chatMutex);
    return static_cast<size_t>(
        std::count_if(chatSessions.begin(), chatSessions.end(),
                      [&name](const msnSessionConnection* s) {
                          return s->invitation && EqualsNoCase(s->inviter, name);
                      }));
}
