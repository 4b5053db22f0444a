#include "engine/sessionconnection.h"

#include <algorithm>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/mainconnection.h"
#include "engine/nickconverter.h"
#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "tools/config.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/socket.h"
#include "tools/text.h"

namespace {

// One poll of both sides that does not wait (one system call per pass, not
// two); a connection closed by the peer counts as readable, so the read that
// follows notices the end.
void LookForInput(stSocket* client, stSocket* server, bool& clientReadable, bool& serverReadable)
{
    // poll() passes over negative descriptors.
    pollfd fds[2] = {{client != nullptr ? client->GetDescriptor() : -1, POLLIN, 0},
                     {server != nullptr ? server->GetDescriptor() : -1, POLLIN, 0}};
    const bool any = poll(fds, 2, 0) > 0;
    clientReadable = any && fds[0].revents != 0;
    serverReadable = any && fds[1].revents != 0;
}

std::string FormatIPPort(const stIPV4Address& ip, unsigned short port)
{
    char text[64];
    snprintf(text, sizeof text, "%d.%d.%d.%d:%d", ip.GetByte(0), ip.GetByte(1), ip.GetByte(2),
             ip.GetByte(3), port);
    return text;
}

}  // namespace

seSessionConnection::seSessionConnection(seMainConnection* owner, stSocket* client)
    : stThread("seSessionConnection"),
      redirectWindow(0),
      bindAddress(owner != nullptr ? owner->GetBindAddress() : std::string("0.0.0.0")),
      redirectListener(nullptr),
      clientSocket(client),
      serverSocket(nullptr),
      mode(owner != nullptr ? owner->GetMode() : MODE_DIRECT),
      idle(true),
      genericProxy(-1),
      owner(owner),
      sessionData(nullptr),
      parser(nullptr),
      nickConverter(nullptr),
      serviceName(owner != nullptr ? owner->GetServiceName() : std::string("NONE")),
      connectTimeout(7),
      redirectWindowSeconds(15),
      redirectClientIP(0),
      redirectClientKnown(false),
      stopRequested(false),
      threadFinished(false),
      wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      idleWorkNext(ST_TIMEOUT_NEVER),
      idleWorkLast(std::chrono::steady_clock::now())
{
}

seSessionConnection::~seSessionConnection()
{
    Cleanup();
    if (wakeFd >= 0)
        close(wakeFd);
}

void seSessionConnection::RequestStop()
{
    stopRequested = true;
    Wake();
}

void seSessionConnection::Wake()
{
    if (wakeFd >= 0)
    {
        uint64_t one = 1;
        // Only fails when the counter is already far from zero: awake anyway.
        (void)!write(wakeFd, &one, sizeof one);
    }
}

// ---------------------------------------------------------------------------
// Engine defaults of the network hooks

seParser* seSessionConnection::CreateParser()
{
    return new seParser(sessionData);
}

seSessionData* seSessionConnection::CreateSessionData()
{
    return new seSessionData(this);
}

void* seSessionConnection::Reserved()
{
    return nullptr;
}

seNickConverter* seSessionConnection::CreateNickConverter()
{
    return new seNickConverter(TEXT_FORMAT_PLAIN);
}

void seSessionConnection::OnSessionStart()
{
}

void seSessionConnection::OnLoop()
{
}

void seSessionConnection::OnIdle()
{
}

void seSessionConnection::OnSessionEnd()
{
}

void seSessionConnection::OnRedirectConnected()
{
}

void seSessionConnection::OnBeforeWrite(seAbstractMessage*, bool)
{
}

void seSessionConnection::OnAfterRead(seAbstractMessage*, bool)
{
}

void seSessionConnection::OnTextWithheld(seAbstractMessage*, bool)
{
}

void seSessionConnection::OnUserNameChanged(const std::string&)
{
}

// ---------------------------------------------------------------------------
// Thread life cycle

bool seSessionConnection::OnThreadStart()
{
    OnSessionStart();
    if (clientSocket == nullptr)
        return false;

    std::string target;
    switch (mode)
    {
    case MODE_DIRECT:
        target = GetServerAddress();
        break;
    case MODE_SOCKS4:
        if (!Socks4(*clientSocket, target))
            return false;
        break;
    default:
        LOG_MSG(LOG_ERROR, "%s: service unknown\n", GetName().c_str());
        return false;
    }

    if (!ConnectServer(target))
        return false;

    if (clientSocket->IsConnected() && serverSocket->IsConnected())
    {
        SetRelayModes();
        // The default parser works on the session data, so it comes first.
        sessionData = CreateSessionData();
        parser = CreateParser();
        nickConverter = CreateNickConverter();
        if (sessionData != nullptr)
            sessionData->serviceName = serviceName;
        return true;
    }
    return false;
}

bool seSessionConnection::OnThreadLoop()
{
    idle = true;
    // The timers this pass looks at or starts decide how long it may wait.
    stTimeoutWatchReset();

    if (clientSocket != nullptr && serverSocket != nullptr)
    {
        if (RelayMessages())
        {
            if (sessionData != nullptr)
            {
                sessionData->CheckUserTimeouts();
                if (sessionData->IsReadyToRelay())
                {
                    sessionData->FlushQueue(true);
                    sessionData->FlushQueue(false);
                }
                sessionData->CheckUnderlayerWait();
            }
            // A write that failed during a flush leaves its error behind: the
            // connection is broken, redirect or not.
            if ((clientSocket != nullptr && clientSocket->Error())
                || (serverSocket != nullptr && serverSocket->Error()))
                return false;
        }
        else
        {
            CloseClientSocket();
            CloseServerSocket();
        }
    }

    if ((clientSocket == nullptr || serverSocket == nullptr) && redirectListener == nullptr)
        return false;

    AcceptRedirectedConnection();
    OnLoop();
    const int64_t passNext = stTimeoutWatchNext();

    // The network's idle work (its per-conversation timers and queues, join
    // lists) runs after every quiet pass, and while every pass moves a
    // message, as soon as one of its timers runs out and at least once a
    // second: a busy connection must not starve it.
    if (idle || IsIdleWorkDue())
    {
        stTimeoutWatchReset();
        OnIdle();
        idleWorkNext = stTimeoutWatchNext();
        idleWorkLast = std::chrono::steady_clock::now();
    }

    // A quiet session sleeps until input comes, a stop is requested, another
    // thread hands it work, or the first timer it has running runs out; with
    // none running, without a time limit.
    if (idle)
        WaitForInput(stTimeoutMsUntil(std::min(passNext, idleWorkNext)));
    return true;
}

bool seSessionConnection::IsIdleWorkDue() const
{
    return stTimeoutMsUntil(idleWorkNext) == 0
        || std::chrono::steady_clock::now() - idleWorkLast
               >= std::chrono::milliseconds(IDLE_WORK_INTERVAL_MS);
}

bool seSessionConnection::OnThreadEnd()
{
    OnSessionEnd();
    Cleanup();
    threadFinished = true;
    if (owner != nullptr)
        owner->NoteEndedSession();
    return true;
}

void seSessionConnection::WaitForInput(int milliseconds)
{
    // Asked of the calling thread: a pass may also be run by a thread other
    // than the session's own.
    if (stopRequested || stStopRequested())
        return;
    pollfd fds[4];
    nfds_t count = 0;
    for (int fd : {clientSocket != nullptr ? clientSocket->GetDescriptor() : -1,
                   serverSocket != nullptr ? serverSocket->GetDescriptor() : -1,
                   redirectListener != nullptr ? redirectListener->GetDescriptor() : -1})
    {
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    }
    // Nothing left to wait for (the redirect window closed after the relay
    // had ended): the next pass ends the session.
    if (count == 0)
        return;
    if (wakeFd >= 0)
        fds[count++] = {wakeFd, POLLIN, 0};
    // Without the wake-up descriptor a stop request is seen between waits only.
    else if (milliseconds < 0 || milliseconds > WAIT_SLICE_MS)
        milliseconds = WAIT_SLICE_MS;
    if (poll(fds, count, milliseconds) > 0 && wakeFd >= 0 && (fds[count - 1].revents & POLLIN) != 0)
    {
        // Consumed, so that the next wait waits again.
        uint64_t wakes = 0;
        (void)!read(wakeFd, &wakes, sizeof wakes);
    }
}

// ---------------------------------------------------------------------------
// Sockets

bool seSessionConnection::ConnectServer(const std::string& hostPort)
{
    stIPV4Address address = MakeIPV4Address(hostPort.c_str());
    serverSocket = new stSocket();
    serverSocket->SetFlags(ST_SOCKET_NONE);
    serverSocket->SetTimeout(connectTimeout);
    if (!serverSocket->Connect(address))
    {
        LOG_MSG(LOG_ERROR, "%s: unable to connect to %s\n", GetName().c_str(), hostPort.c_str());
        return false;
    }
    LOG_MSG(LOG_INFO, "%s: connected to %s\n", GetName().c_str(), hostPort.c_str());
    return true;
}

void seSessionConnection::SetRelayModes()
{
    if (clientSocket != nullptr)
        clientSocket->SetFlags(ST_SOCKET_WAITALL);
    if (serverSocket != nullptr)
        serverSocket->SetFlags(ST_SOCKET_WAITALL);
}

void seSessionConnection::CloseClientSocket()
{
    if (clientSocket != nullptr)
    {
        clientSocket->Shutdown();
        delete clientSocket;
        clientSocket = nullptr;
    }
}

void seSessionConnection::CloseServerSocket()
{
    if (serverSocket != nullptr)
    {
        serverSocket->Shutdown();
        delete serverSocket;
        serverSocket = nullptr;
    }
}

void seSessionConnection::CloseRedirectListener()
{
    if (redirectListener != nullptr)
    {
        redirectListener->Shutdown();
        delete redirectListener;
        redirectListener = nullptr;
    }
}

void seSessionConnection::Cleanup()
{
    CloseClientSocket();
    CloseServerSocket();
    CloseRedirectListener();
    // The conversation resets its users' prefixes in the nickname table when
    // it goes, so it must go before the converter.
    delete sessionData;
    sessionData = nullptr;
    delete parser;
    parser = nullptr;
    delete nickConverter;
    nickConverter = nullptr;
}

void seSessionConnection::AcceptRedirectedConnection()
{
    if (redirectListener == nullptr)
        return;

    if (redirectListener->WaitForAccept(0))
    {
        std::unique_ptr<stSocket> accepted = redirectListener->Accept(0);
        if (accepted)
        {
            stIPV4Address peer;
            bool havePeer = accepted->GetPeer(peer);
            // The listener's address was handed to our client only; anybody
            // else who finds the port must not take over its conversation.
            if (!havePeer || (redirectClientKnown && peer.GetIP() != redirectClientIP))
            {
                LOG_MSG(LOG_ERROR, "%s: redirected connection from %s refused: not the client\n",
                        GetName().c_str(), havePeer ? peer.GetIPText().c_str() : "?");
                accepted->Shutdown();
                accepted.reset();
            }
            else
            {
                LOG_MSG(LOG_INFO, "%s: redirected connection to %s received from %d.%d.%d.%d\n",
                        GetName().c_str(), redirectTarget.c_str(), peer.GetByte(0), peer.GetByte(1),
                        peer.GetByte(2), peer.GetByte(3));
                CloseClientSocket();
                CloseServerSocket();
                CloseRedirectListener();
                clientSocket = accepted.release();
                if (!ConnectServer(redirectTarget))
                {
                    CloseClientSocket();
                    CloseServerSocket();
                    CloseRedirectListener();
                    return;
                }
                SetRelayModes();
                OnRedirectConnected();
            }
        }
        else
        {
            // Announced but not taken (vanished, or out of descriptors): do
            // not let a connection that stays pending make the loop spin.
            wxThread::Sleep(100);
        }
    }

    if ((clientSocket != nullptr && !clientSocket->IsConnected())
        || (serverSocket != nullptr && !serverSocket->IsConnected()))
    {
        CloseClientSocket();
        CloseServerSocket();
        CloseRedirectListener();
    }

    if (redirectListener != nullptr && redirectWindow.IsExpired())
        CloseRedirectListener();
}

bool seSessionConnection::IsGenericProxyConnection()
{
    if (genericProxy == 0 || genericProxy == 1)
        return genericProxy == 1;
    stIPV4Address peer;
    if (serverSocket == nullptr || !serverSocket->GetPeer(peer))
        return false;
    if (peer.GetPort() == 80)
    {
        LOG_MSG(LOG_INFO, "IsGenericProxyConnection(): HTTP connection detected\n");
        genericProxy = 1;
    }
    else if (peer.GetPort() == 443)
    {
        LOG_MSG(LOG_INFO, "IsGenericProxyConnection(): HTTPS connection detected\n");
        genericProxy = 1;
    }
    else
        genericProxy = 0;
    return genericProxy == 1;
}

// ---------------------------------------------------------------------------
// Relay step

unsigned long seSessionConnection::GetDumpThreadId() const
{
    return static_cast<unsigned long>(GetId());
}

void seSessionConnection::DumpFrame(bool write, bool clientSide, seAbstractMessage* message)
{
    const char* side = clientSide ? "Client" : "Server";
    if (write)
        LOG_MSG(LOG_MESSAGE_HEADER, "-[ %s Write #%04lx ]----\n", side, GetDumpThreadId());
    else
        LOG_MSG(LOG_MESSAGE_HEADER, "-[ %s Read #%04lx ]----\n", side, GetDumpThreadId());
    message->Dump();
    LOG_MSG(LOG_MESSAGE_HEADER, "-------------------------------\n");
}

bool seSessionConnection::ReadMessage(seAbstractMessage* message, bool clientToServer)
{
    stSocket* socket = clientToServer ? clientSocket : serverSocket;
    if (message == nullptr || socket == nullptr)
        return false;
    if (!message->Read(socket, clientToServer))
        return false;
    OnAfterRead(message, clientToServer);
    DumpFrame(false, clientToServer, message);
    return true;
}

bool seSessionConnection::WriteMessage(seAbstractMessage* message, bool clientToServer)
{
    stSocket* socket = clientToServer ? serverSocket : clientSocket;
    // The side may be gone (a flush while the session waits for a redirected
    // client): there is nothing to write to.
    if (message == nullptr || socket == nullptr)
        return false;
    message->ConvertNicks(nickConverter, clientToServer,
                          sessionData != nullptr ? sessionData->localUser : std::string());
    OnBeforeWrite(message, clientToServer);
    if (!message->Write(socket, clientToServer))
        return false;
    DumpFrame(true, !clientToServer, message);
    return true;
}

bool seSessionConnection::RelaySide(bool clientToServer, bool& closed)
{
    stSocket*& source = clientToServer ? clientSocket : serverSocket;
    closed = false;

    seAbstractMessage* m = CreateMessage();
    if (m == nullptr)
        return false;
    if (!ReadMessage(m, clientToServer))
    {
        delete m;
        return false;
    }
    idle = false;

    if (!clientToServer && sessionData != nullptr && sessionData->localUser.empty())
    {
        sessionData->localUser = m->GetLocalUser();
        if (!sessionData->localUser.empty())
            LOG_MSG(LOG_INFO, "*** Local user is '%s' ***\n", sessionData->localUser.c_str());
    }
    std::string peerName = m->GetPeerUser();
    if (!peerName.empty() && sessionData != nullptr)
        sessionData->peer = peerName;

    RelayFlags f = FilterMessage(m, clientToServer);
    // A hook that answers "handed over" owns the message from then on: it may
    // already sit in another thread's queue, so it is neither asked, queued,
    // stripped, written nor deleted here.
    bool handedOver = (f & RELAY_HANDED_OVER) != 0;
    if ((f & RELAY_CLOSE) || (!handedOver && m->IsSessionEnd()))
    {
        if (source != nullptr)
            source->Shutdown();
        closed = true;
    }
    if (handedOver)
        return true;

    if (!(f & RELAY_DROP))
    {
        if (sessionData != nullptr && sessionData->layerOn && m->NeedsCrypt())
        {
            f = CryptMessage(m, clientToServer);
            handedOver = (f & RELAY_HANDED_OVER) != 0;
            if (!handedOver && !clientToServer)
                m->StripControlHeaders();
            if (f & RELAY_CLOSE)
            {
                if (source != nullptr)
                    source->Shutdown();
                closed = true;
            }
            if (handedOver)
                return true;
        }

        if (f & RELAY_QUEUE)
        {
            if (sessionData != nullptr)
            {
                sessionData->QueueMessage(m, !clientToServer);
                return true;
            }
            f |= RELAY_DROP;
        }

        if (!(f & RELAY_DROP))
        {
            if (!clientToServer && mode == MODE_DIRECT && m->IsServerRedirect())
            {
                if (!RewriteRedirect(m))
                {
                    delete m;
                    return false;
                }
            }
            if (!WriteMessage(m, clientToServer))
            {
                delete m;
                return false;
            }
        }
    }
    delete m;
    return true;
}

bool seSessionConnection::RelayMessages()
{
    bool clientReadable = false;
    bool serverReadable = false;
    LookForInput(clientSocket, serverSocket, clientReadable, serverReadable);
    bool closed = false;
    if (clientReadable)
    {
        if (!RelaySide(true, closed))
            return false;
        if (closed)
            return false;
    }
    // What arrived from the server during the client's turn waits for the
    // next pass, which follows at once.
    if (!serverReadable || serverSocket == nullptr)
        return true;
    if (!RelaySide(false, closed))
        return false;
    return !closed;
}

bool seSessionConnection::RewriteRedirect(seAbstractMessage* message)
{
    redirectTarget = message->GetRedirectAddress();
    CloseRedirectListener();

    stIPV4Address address = MakeIPV4Address((bindAddress + ":0").c_str());
    redirectListener = new stServerSocket();
    stIPV4Address listening;
    stIPV4Address clientLocal;
    if (!redirectListener->Listen(address) || !redirectListener->GetLocal(listening)
        || clientSocket == nullptr || !clientSocket->GetLocal(clientLocal))
    {
        delete redirectListener;
        redirectListener = nullptr;
        return false;
    }

    // Only the client that was told about the listener may connect to it.
    stIPV4Address clientPeer;
    redirectClientKnown = clientSocket->GetPeer(clientPeer);
    redirectClientIP = redirectClientKnown ? clientPeer.GetIP() : 0;

    std::string text = FormatIPPort(clientLocal, listening.GetPort());
    message->SetRedirectAddress(text);
    redirectWindow.SetTimeout(redirectWindowSeconds);
    LOG_MSG(LOG_INFO, "*** Server redirect detected (%s -> %s) ***\n", redirectTarget.c_str(),
            text.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Crypt steps

RelayFlags seSessionConnection::CryptOutgoingMessage(seAbstractMessage* message,
                                                     seSessionData* conversation)
{
    seSessionData* c = conversation != nullptr ? conversation : sessionData;
    if (message == nullptr || c == nullptr || parser == nullptr)
        return 0;

    if (c->finished != 1 && c->IsRequestTimeoutArmed() && message->IsTextMessage() && c->peerSilent)
    {
        // Armed before the request leaves: an answer, or a clock step, that
        // comes while it is written must find the timer running already.
        c->StartRequestTimeout();
        parser->SendCryptoRequest(c->peer);
        c->peerSilent = false;
    }

    if (c->underlayerState == UNDERLAYER_WAITING)
    {
        std::string headers;
        std::string text;
        if (message->GetHeadersAndText(headers, text)
            && GetMimeHeader(headers, "Content-Type") == "text/x-tormel")
        {
            LOG_MSG(LOG_INFO, "*** underlayer vorn flow detected, disabling local vorn layer... ***\n");
            c->DisableLayerForUnderlayer();
            // Texts held for our own negotiation were typed before this
            // message and must reach the server before it.
            c->FlushQueue(false);
            return 0;
        }
    }

    // A text must not overtake the texts held before it: while any is held
    // (or being flushed) it joins them, and the flush after this pass sends
    // them all in order.
    if (c->CanPassDirectly(false))
        return parser->ProcessOutgoing(message);
    return RELAY_QUEUE;
}

RelayFlags seSessionConnection::CryptIncomingMessage(seAbstractMessage* message,
                                                     seSessionData* conversation)
{
    seSessionData* c = conversation != nullptr ? conversation : sessionData;
    if (message == nullptr || c == nullptr || parser == nullptr)
        return 0;
    c->peerSilent = false;
    return parser->ProcessIncoming(message);
}
