// The listening side of one configured service (network, bind address, port,
// mode): a worker thread that accepts clients, gives each to a new session
// connection made by the network's factory, and deletes ended sessions.
#ifndef VORN_ENGINE_MAINCONNECTION_H
#define VORN_ENGINE_MAINCONNECTION_H

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "tools/thread.h"

class stSocket;
class stServerSocket;
class seSessionConnection;

// The listener's sessions in the order they were added; the listener deletes
// them itself.
using seSessionList = std::list<seSessionConnection*>;

class seMainConnection : public stThread
{
public:
    // A null bindAddress means "0.0.0.0", a null serviceName "NONE".
    seMainConnection(const char* bindAddress, int port, const char* serviceName, int serviceIndex,
                     int mode);
    // Stops the sessions still in the list, with the engine's OnSessionEnded
    // (the network's part is gone by then). A network listener whose
    // sessions or OnSessionEnded use members of its own calls StopAllSessions
    // in its own destructor first.
    ~seMainConnection() override;

    bool OnThreadStart() override;
    bool OnThreadLoop() override;
    bool OnThreadEnd() override;

    // An accepted client: creates, starts and adds its session.
    virtual void OnNewConnection(stSocket* socket);
    // Runs once for every session, under the session-list mutex, after its
    // thread has ended and just before it is deleted.
    virtual void OnSessionEnded(seSessionConnection* session);
    // After each idle pass.
    virtual void OnIdle();
    // A new session of the network's class for the accepted socket.
    virtual seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) = 0;

    void GetServiceInfo(std::string& serviceName, int& serviceIndex, int& mode,
                        std::string& bindAddress, unsigned short& port) const;
    const std::string& GetServiceName() const { return serviceName; }
    const std::string& GetBindAddress() const { return bindAddress; }
    int GetMode() const { return mode; }
    int GetPort() const { return port; }
    // The port actually listened on (differs from GetPort for port 0); 0 when
    // not listening.
    unsigned short GetListeningPort() const { return listeningPort; }
    // Appends a session (null ignored); callable from any thread.
    void AddSession(seSessionConnection* session);
    // A session's thread has run its end: the next idle pass deletes it.
    // Callable from any thread.
    void NoteEndedSession() { reapWanted = true; }
    // Number of sessions in the list (live and ended, not yet deleted).
    size_t GetSessionCount();
    // Stops, joins and deletes every session, then closes the listening socket.
    void StopAllSessions();

protected:
    // Deletes the sessions whose threads have ended, when a session was added
    // or has ended since the last look: thousands of quiet sessions must not
    // cost the listener a look at each of them ten times a second.
    void ReapEndedSessions();

    std::mutex sessionMutex;
    seSessionList sessionList;
    stServerSocket* listeningSocket;
    int port;
    std::string serviceName;
    std::string bindAddress;
    int serviceIndex;
    int mode;
    // The bound port while listening, readable from any thread.
    std::atomic<unsigned short> listeningPort;
    // A session was added or has ended since the last look through the list.
    std::atomic<bool> reapWanted;
};

#endif
