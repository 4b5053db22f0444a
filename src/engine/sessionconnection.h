// One relayed client connection: the client's socket, the socket to the
// network's server, and the conversation objects of the encryption layer.
//
// Each session runs its own worker thread: it learns the server (configured in
// direct mode, from the client's SOCKS 4/4a request in SOCKS4 mode), connects
// to it, creates the conversation objects through its factories, then relays
// at most one message per direction and pass. Every network derives its
// session class from this one and fills the virtual operations below.
#ifndef VORN_ENGINE_SESSIONCONNECTION_H
#define VORN_ENGINE_SESSIONCONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/message.h"
#include "tools/thread.h"
#include "tools/timeout.h"

class stSocket;
class stServerSocket;
class seMainConnection;
class seSessionData;
class seParser;
class seNickConverter;

class seSessionConnection : public stThread
{
public:
    // owner may be null (then direct mode, bind address "0.0.0.0", service
    // "NONE"); client may be null (a network may supply it in OnSessionStart).
    // The session owns the client socket from here on.
    seSessionConnection(seMainConnection* owner, stSocket* client);
    ~seSessionConnection() override;

    // Thread life cycle.
    bool OnThreadStart() override;
    bool OnThreadLoop() override;
    bool OnThreadEnd() override;

    // A new, empty message of the network's class (a seGenericMessage for a
    // pass-through connection); the caller owns it.
    virtual seAbstractMessage* CreateMessage() = 0;
    // Factories of the conversation objects, called once each at start-up in
    // the order CreateSessionData, CreateParser, CreateNickConverter.
    virtual seParser* CreateParser();
    virtual seSessionData* CreateSessionData();
    virtual void* Reserved();
    virtual seNickConverter* CreateNickConverter();
    // Direct mode: the server to connect to, as host:port.
    virtual std::string GetServerAddress() = 0;
    // Hooks; the engine's versions do nothing.
    virtual void OnSessionStart();
    virtual void OnLoop();
    virtual void OnIdle();
    virtual void OnSessionEnd();
    virtual void OnRedirectConnected();
    virtual void OnBeforeWrite(seAbstractMessage* message, bool clientToServer);
    virtual void OnAfterRead(seAbstractMessage* message, bool clientToServer);
    // A user's nickname prefix changed in the nickname table.
    virtual void OnUserNameChanged(const std::string& user);
    // The encryption layer did not forward this text (it has logged why); a
    // network whose client waits for an answer to every text gives one here.
    virtual void OnTextWithheld(seAbstractMessage* message, bool clientToServer);
    // First hook for every message read.
    virtual RelayFlags FilterMessage(seAbstractMessage* message, bool clientToServer) = 0;
    // For messages that need the encryption layer while it is on: picks the
    // conversation and calls CryptOutgoingMessage or CryptIncomingMessage.
    virtual RelayFlags CryptMessage(seAbstractMessage* message, bool clientToServer) = 0;

    // Relay step: one message from the client, then one from the server.
    // False once the relay has ended.
    bool RelayMessages();
    bool ReadMessage(seAbstractMessage* message, bool clientToServer);
    // Converts nicks, runs OnBeforeWrite and writes the message toward the
    // server (clientToServer) or the client; the caller keeps the message.
    // False when the write fails or that side's socket is gone.
    bool WriteMessage(seAbstractMessage* message, bool clientToServer);
    // Engine crypt steps for a message from the client / from the server, on
    // the given conversation (null: the session's own).
    RelayFlags CryptOutgoingMessage(seAbstractMessage* message, seSessionData* conversation = nullptr);
    RelayFlags CryptIncomingMessage(seAbstractMessage* message, seSessionData* conversation = nullptr);

    void CloseClientSocket();
    void CloseServerSocket();
    void CloseRedirectListener();
    // Closes the three sockets, then deletes the session data, the parser and
    // the nickname converter.
    void Cleanup();
    // Serves a pending server redirect: accepts the client's new connection
    // and connects it to the redirect target.
    void AcceptRedirectedConnection();
    // True for a server on port 80 or 443 (raw pass-through); decided once.
    bool IsGenericProxyConnection();

    seMainConnection* GetOwner() const { return owner; }
    seSessionData* GetSessionData() const { return sessionData; }
    seParser* GetParser() const { return parser; }
    seNickConverter* GetNickConverter() const { return nickConverter; }
    stSocket* GetClientSocket() const { return clientSocket; }
    stSocket* GetServerSocket() const { return serverSocket; }
    int GetMode() const { return mode; }
    const std::string& GetBindAddress() const { return bindAddress; }
    const std::string& GetServiceName() const { return serviceName; }
    // "Client"/"Server" dumps name the thread by this id.
    unsigned long GetDumpThreadId() const;

    // Asks the session's thread to stop without waiting for it, so that a
    // stopping listener can let all its sessions wind down at once. Every
    // socket wait of the thread ends within a fraction of a second, and an
    // idle wait at once.
    void RequestStop();
    // Ends the thread's current idle wait at once: for work handed to this
    // session by another thread (a message put into its queue).
    void Wake();
    bool TestDestroy() override { return stopRequested || stThread::TestDestroy(); }
    // A quiet session may wait without a time limit: whoever stops and
    // deletes it wakes it first.
    void OnStopRequested() override { RequestStop(); }
    // True once the thread has run its end (OnThreadEnd): it is about to
    // end.
    bool IsThreadFinished() const { return threadFinished; }

protected:
    // Connects a new server socket to a host:port (7-second timeout) and
    // stores it in serverSocket; false (logged) when that fails.
    bool ConnectServer(const std::string& hostPort);
    // Both sockets switched to wait-all after a successful connect.
    void SetRelayModes();
    // Waits up to the given time (-1: without limit) for input on the client
    // or server socket or a redirected client, a stop request or a Wake.
    void WaitForInput(int milliseconds);
    // Under continuous traffic the idle work still runs at least this often.
    enum { IDLE_WORK_INTERVAL_MS = 1000 };
    // Longest wait when a Wake cannot reach the thread (no wake-up descriptor).
    enum { WAIT_SLICE_MS = 200 };
    // A pass that moved a message runs the idle work too: one of its timers
    // ran out, or it last ran IDLE_WORK_INTERVAL_MS ago.
    bool IsIdleWorkDue() const;
    void DumpFrame(bool write, bool clientSide, seAbstractMessage* message);
    // One side's turn of the relay step; closed tells that the side the
    // message came from was shut down.
    bool RelaySide(bool clientToServer, bool& closed);
    // Direct mode: opens a redirect listener and points the client's
    // redirect at it; false when no listener can be opened.
    bool RewriteRedirect(seAbstractMessage* message);

    stTimeout redirectWindow;
    std::string bindAddress;
    std::string redirectTarget;
    stServerSocket* redirectListener;
    stSocket* clientSocket;
    stSocket* serverSocket;
    int mode;
    bool idle;
    int genericProxy;
    seMainConnection* owner;
    seSessionData* sessionData;
    seParser* parser;
    seNickConverter* nickConverter;
    // The owner's service name ("NONE" without owner), copied into the
    // conversation at start-up.
    std::string serviceName;
    // Seconds allowed for a server connect, and for the redirected client to
    // come back.
    int connectTimeout;
    int redirectWindowSeconds;
    // The client that was told about the redirect listener (host byte order).
    uint32_t redirectClientIP;
    bool redirectClientKnown;
    std::atomic<bool> stopRequested;
    std::atomic<bool> threadFinished;
    // Made readable by RequestStop and Wake so that an idle wait ends at
    // once; -1 when it could not be made (waits then last at most
    // WAIT_SLICE_MS, and look for a stop in between).
    int wakeFd;
    // When the first timer seen by the last run of the idle work runs out,
    // and when that run was.
    int64_t idleWorkNext;
    std::chrono::steady_clock::time_point idleWorkLast;
};

#endif
