// A table of text keys whose entries carry a deadline, and the MSN listener's
// table of switchboard cookies built on it.
//
// An entry stays findable after its deadline until the next purge; the owner
// decides when to purge. The table itself takes no lock: its owner guards it.
#ifndef VORN_ENGINE_MSN_MSN_CKIHASHMAP_H
#define VORN_ENGINE_MSN_MSN_CKIHASHMAP_H

#include <string>
#include <unordered_map>

#include "tools/timeout.h"

class msnSessionConnection;

// The value of an entry: a deadline and the object filed under the key.
template <class T>
struct stTimeoutEntry
{
    stTimeout timeout;
    T* object = nullptr;
};

// Keys compare exactly (case-sensitive). With ownsValues, removing an entry
// deletes its object through its virtual destructor; otherwise the objects
// belong to somebody else and are never touched.
template <class T>
class stBaseStringHashWithTimeout
{
public:
    stBaseStringHashWithTimeout(int timeoutSeconds, bool ownsValues)
        : timeout(timeoutSeconds), ownsValues(ownsValues)
    {
        table.reserve(100);
    }
    virtual ~stBaseStringHashWithTimeout() { Clear(); }

    stBaseStringHashWithTimeout(const stBaseStringHashWithTimeout&) = delete;
    stBaseStringHashWithTimeout& operator=(const stBaseStringHashWithTimeout&) = delete;

    // Lifetime of entries inserted from now on.
    void SetTimeout(int seconds) { timeout = seconds; }
    void SetOwnsValues(bool owns) { ownsValues = owns; }

    // Files object under key with the deadline now + timeout; an entry with
    // the same key is replaced (its object is not deleted).
    void Insert(const std::string& key, T* object)
    {
        stTimeoutEntry<T> entry;
        entry.timeout.SetTimeout(timeout);
        entry.object = object;
        table[key] = entry;
    }

    // True and the object when the key is present, expired or not.
    bool Find(const std::string& key, T*& object) const
    {
        auto it = table.find(key);
        if (it == table.end())
            return false;
        object = it->second.object;
        return true;
    }

    // 1 when an entry was removed, 0 when the key is absent.
    int Remove(const std::string& key)
    {
        auto it = table.find(key);
        if (it == table.end())
            return 0;
        Erase(it);
        return 1;
    }

    // Removes every entry whose deadline has passed; returns how many.
    int PurgeExpired()
    {
        int removed = 0;
        for (auto it = table.begin(); it != table.end();)
        {
            if (it->second.timeout.IsExpired())
            {
                it = Erase(it);
                ++removed;
            }
            else
                ++it;
        }
        return removed;
    }

    // Removes every entry filed with this object; returns how many.
    int RemoveObject(const T* object)
    {
        int removed = 0;
        for (auto it = table.begin(); it != table.end();)
        {
            if (it->second.object == object)
            {
                it = Erase(it);
                ++removed;
            }
            else
                ++it;
        }
        return removed;
    }

    void Clear()
    {
        while (!table.empty())
            Erase(table.begin());
    }

    size_t Size() const { return table.size(); }

protected:
    using Table = std::unordered_map<std::string, stTimeoutEntry<T>>;

    typename Table::iterator Erase(typename Table::iterator it)
    {
        T* object = it->second.object;
        it = table.erase(it);
        if (ownsValues)
            delete object;
        return it;
    }

    Table table;
    int timeout;
    bool ownsValues;
};

// The switchboard cookies that a notification-server session filed for its
// client, awaiting the client's switchboard connection. The sessions are not
// owned by the table.
class msnCKIHashMap : public stBaseStringHashWithTimeout<msnSessionConnection>
{
public:
    msnCKIHashMap(int timeoutSeconds, bool ownsValues);
    ~msnCKIHashMap() override;

    // The key of a user and a cookie. A blank ends every token of a command
    // line, so it can be in neither part and no two pairs share a key.
    static std::string MakeKey(const std::string& user, const std::string& cookie);
};

#endif
