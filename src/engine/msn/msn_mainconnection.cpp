#include "engine/msn/msn_mainconnection.h"

#include "engine/msn/msn_sessionconnection.h"
#include "tools/log.h"

msnMainConnection::msnMainConnection(const char* bindAddress, unsigned short port,
                                     int serviceIndex, int mode)
    : seMainConnection(bindAddress, port, "MSN", serviceIndex, mode), cookieTable(0, false)
{
    cookieTable.SetOwnsValues(false);
    cookieTable.SetTimeout(CKI_TIMEOUT);
}

msnMainConnection::~msnMainConnection()
{
    // The sessions' end hooks use the cookie table and this listener's own
    // OnSessionEnded: sessions still running must end while both are whole,
    // not from the base destructor after the table is gone.
    StopAllSessions();
    std::lock_guard<std::mutex> lock(cookieMutex);
    cookieTable.Clear();
}

seSessionConnection* msnMainConnection::CreateSessionConnection(seMainConnection* owner,
                                                                stSocket* socket)
{
    return new msnSessionConnection(owner, socket);
}

void msnMainConnection::OnIdle()
{
    std::lock_guard<std::mutex> lock(cookieMutex);
    cookieTable.PurgeExpired();
}

void msnMainConnection::OnSessionEnded(seSessionConnection* session)
{
    msnSessionConnection* msn = dynamic_cast<msnSessionConnection*>(session);
    if (!msn)
        return;
    RemoveCKIs(msn);
    msn->DetachFromParent();
}

void msnMainConnection::RegisterCKI(msnSessionConnection* session, const std::string& localUser,
                                    const std::string& cookie)
{
    std::lock_guard<std::mutex> lock(cookieMutex);
    cookieTable.Insert(msnCKIHashMap::MakeKey(localUser, cookie), session);
}

msnSessionConnection* msnMainConnection::MatchCKI(msnSessionConnection* newSession,
                                                  const std::string& localUser,
                                                  const std::string& cookie)
{
    std::lock_guard<std::mutex> lock(cookieMutex);
    const std::string key = msnCKIHashMap::MakeKey(localUser, cookie);
    msnSessionConnection* found = nullptr;
    if (!cookieTable.Find(key, found))
        return nullptr;
    cookieTable.Remove(key);
    // A session that is ending has already dropped its cookies; should one
    // remain, the refusal keeps the new session away from it.
    if (!found || !found->AddChatSession(newSession))
        return nullptr;
    LOG_MSG(LOG_INFO, "*** New Session is matching CKI Entry: %s %s ***\n", localUser.c_str(),
            cookie.c_str());
    return found;
}

void msnMainConnection::RemoveCKIs(msnSessionConnection* session)
{
    std::lock_guard<std::mutex> lock(cookieMutex);
    cookieTable.RemoveObject(session);
}

size_t msnMainConnection::GetCKICount()
{
    std::lock_guard<std::mutex> lock(cookieMutex);
    return cookieTable.Size();
}
