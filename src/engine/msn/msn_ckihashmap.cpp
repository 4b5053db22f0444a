#include "engine/msn/msn_ckihashmap.h"

// The destructor of a removed object must be reachable when the table owns
// its values.
#include "engine/msn/msn_sessionconnection.h"

msnCKIHashMap::msnCKIHashMap(int timeoutSeconds, bool ownsValues)
    : stBaseStringHashWithTimeout<msnSessionConnection>(timeoutSeconds, ownsValues)
{
}

msnCKIHashMap::~msnCKIHashMap()
{
    Clear();
}

std::string msnCKIHashMap::MakeKey(const std::string& user, const std::string& cookie)
{
    return user + " " + cookie;
}
