// The listener of one MSN service, with the table of switchboard cookies that
// ties a client's switchboard connections to its notification-server session
// in SOCKS4 mode.
//
// Lock order: the listener's session-list mutex, then cookieMutex, then a
// notification-server session's chat mutex.
#ifndef VORN_ENGINE_MSN_MSN_MAINCONNECTION_H
#define VORN_ENGINE_MSN_MSN_MAINCONNECTION_H

#include <mutex>
#include <string>

#include "engine/mainconnection.h"
#include "engine/msn/msn_ckihashmap.h"

class msnSessionConnection;

class msnMainConnection : public seMainConnection
{
public:
    // Seconds a filed cookie waits for the client's switchboard connection.
    enum { CKI_TIMEOUT = 15 };

    msnMainConnection(const char* bindAddress, unsigned short port, int serviceIndex, int mode);
    ~msnMainConnection() override;

    seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) override;
    // Purges the expired cookies.
    void OnIdle() override;
    // Drops the session's cookies and, for a switchboard session, its entry in
    // its parent's chat list, before the session is deleted.
    void OnSessionEnded(seSessionConnection* session) override;

    // Files a cookie that the server gave the client of a notification-server
    // session; the same user and cookie again replace the entry.
    void RegisterCKI(msnSessionConnection* session, const std::string& localUser,
                     const std::string& cookie);
    // The notification-server session that filed this user and cookie, with
    // the new session added to its chat list; null when there is none or it
    // is ending. A match uses the entry up.
    msnSessionConnection* MatchCKI(msnSessionConnection* newSession, const std::string& localUser,
                                   const std::string& cookie);
    // Drops every cookie filed by the session.
    void RemoveCKIs(msnSessionConnection* session);

    // Number of cookies in the table.
    size_t GetCKICount();

protected:
    msnCKIHashMap cookieTable;
    std::mutex cookieMutex;
};

#endif
