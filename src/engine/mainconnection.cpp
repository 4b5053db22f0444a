#include "engine/mainconnection.h"

#include <memory>

#include "engine/sessionconnection.h"
#include "tools/log.h"
#include "tools/socket.h"

seMainConnection::seMainConnection(const char* bindAddress, int port, const char* serviceName,
                                   int serviceIndex, int mode)
    : stThread("seMainConnection"),
      listeningSocket(nullptr),
      port(port),
      serviceName(serviceName != nullptr ? serviceName : "NONE"),
      bindAddress(bindAddress != nullptr ? bindAddress : "0.0.0.0"),
      serviceIndex(serviceIndex),
      mode(mode),
      listeningPort(0),
      reapWanted(false)
{
}

seMainConnection::~seMainConnection()
{
    StopAllSessions();
}

void seMainConnection::OnNewConnection(stSocket* socket)
{
    seSessionConnection* session = CreateSessionConnection(this, socket);
    if (session == nullptr)
    {
        delete socket;
        return;
    }
    // A session whose thread cannot start counts as ended and is reaped at
    // the next idle pass.
    session->StartThread();
    AddSession(session);
}

void seMainConnection::OnSessionEnded(seSessionConnection*)
{
}

void seMainConnection::OnIdle()
{
}

void seMainConnection::GetServiceInfo(std::string& serviceNameOut, int& serviceIndexOut, int& modeOut,
                                      std::string& bindAddressOut, unsigned short& portOut) const
{
    serviceNameOut = serviceName;
    serviceIndexOut = serviceIndex;
    modeOut = mode;
    bindAddressOut = bindAddress;
    portOut = static_cast<unsigned short>(port);
}

void seMainConnection::AddSession(seSessionConnection* session)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionList.push_back(session);
    // Its thread may fail to start, and then never says that it ended.
    reapWanted = true;
}

size_t seMainConnection::GetSessionCount()
{
    std::lock_guard<std::mutex> lock(sessionMutex);
    return sessionList.size();
}

bool seMainConnection::OnThreadStart()
{
    stIPV4Address address;
    bool resolved = address.SetHost(bindAddress);
    address.SetPort(static_cast<unsigned short>(port));
    listeningSocket = new stServerSocket();
    stIPV4Address local;
    if (resolved && listeningSocket->Listen(address) && listeningSocket->GetLocal(local))
    {
        listeningPort = local.GetPort();
        LOG_MSG(LOG_INFO, "seMainConnection::Start(%s#%d): ready to accept connection on port %d\n",
                serviceName.c_str(), serviceIndex, port);
        return true;
    }
    LOG_MSG(LOG_ERROR, "seMainConnection::Start(%s#%d): can't bind on port %d\n", serviceName.c_str(),
            serviceIndex, port);
    return false;
}

bool seMainConnection::OnThreadLoop()
{
    if (listeningSocket != nullptr && listeningSocket->WaitForAccept(0))
    {
        std::unique_ptr<stSocket> socket = listeningSocket->Accept(0);
        if (socket)
        {
            stIPV4Address peer;
            socket->GetPeer(peer);
            LOG_MSG(LOG_INFO, "seMainConnection::Start(%s#%d): connection received from %d.%d.%d.%d\n",
                    serviceName.c_str(), serviceIndex, peer.GetByte(0), peer.GetByte(1),
                    peer.GetByte(2), peer.GetByte(3));
            OnNewConnection(socket.release());
            return true;
        }
        // A connection was announced but could not be taken (it vanished, or
        // the process is out of descriptors): pause as an idle pass would, so
        // that a connection which stays pending cannot make this loop spin.
        ReapEndedSessions();
        wxThread::Sleep(100);
        OnIdle();
        return true;
    }
    // Reaping is decided by a poll that does not wait: with a wait, clients
    // arriving more often than every 100 ms would keep the listener from ever
    // reaching this point, and ended sessions (each thread's stack) would pile
    // up for as long as the stream lasts.
    ReapEndedSessions();
    // Waiting for a client instead of sleeping lets a connection be taken at
    // once while keeping the idle pass at about 100 ms; a stop request ends
    // the wait early.
    if (listeningSocket != nullptr)
        listeningSocket->WaitForAccept(100);
    else
        wxThread::Sleep(100);
    OnIdle();
    return true;
}

bool seMainConnection::OnThreadEnd()
{
    StopAllSessions();
    return true;
}

void seMainConnection::ReapEndedSessions()
{
    if (!reapWanted.exchange(false))
        return;
    seSessionList ended;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        for (seSessionList::iterator it = sessionList.begin(); it != sessionList.end();)
        {
            if ((*it)->HasEnded())
            {
                OnSessionEnded(*it);
                ended.push_back(*it);
                it = sessionList.erase(it);
            }
            else
            {
                // Its end has run but its thread is still on its way out:
                // look again at the next idle pass.
                if ((*it)->IsThreadFinished())
                    reapWanted = true;
                ++it;
            }
        }
    }
    // The threads have ended: joining them returns at once, and it frees
    // their stacks before the objects go.
    for (seSessionConnection* session : ended)
        stThread::StopAndDelete(session);
}

void seMainConnection::StopAllSessions()
{
    // The list is taken out under the mutex and the sessions are stopped and
    // joined without it: a session thread may be blocked in AddSession (a
    // network spawning a session during shutdown) and must be able to finish
    // its pass. Sessions added meanwhile are taken in the next round.
    for (;;)
    {
        seSessionList taken;
        {
            std::lock_guard<std::mutex> lock(sessionMutex);
            taken.swap(sessionList);
        }
        if (taken.empty())
            break;

        // Let them all wind down at once, then join them one by one.
        for (seSessionConnection* session : taken)
            session->RequestStop();
        for (seSessionConnection* session : taken)
        {
            if (session->IsAlive())
                session->Wait();
            {
                std::lock_guard<std::mutex> lock(sessionMutex);
                OnSessionEnded(session);
            }
            stThread::StopAndDelete(session);
        }
    }

    listeningPort = 0;
    if (listeningSocket != nullptr)
    {
        listeningSocket->Shutdown();
        delete listeningSocket;
        listeningSocket = nullptr;
    }
}
