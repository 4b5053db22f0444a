#include "engine/nickconverter.h"

#include <atomic>
#include <mutex>

#include "tools/log.h"
#include "tools/text.h"

// What the copies of one converter share. The holder count is changed by
// whichever thread makes or drops a copy, without the table's mutex, so it is
// atomic; the holder whose decrement reaches zero is the only one left and
// frees the block.
struct seNickConverter::Shared
{
    std::mutex mutex;
    seNickMap nicks;
    std::atomic<int> refCount{1};

    Shared() { nicks.reserve(100); }
};

seNickConverter::seNickConverter(int mode) : mode(mode), shared(new Shared)
{
}

seNickConverter::seNickConverter(const seNickConverter& source) : mode(TEXT_FORMAT_PLAIN), shared(nullptr)
{
    *this = source;
}

seNickConverter& seNickConverter::operator=(const seNickConverter& source)
{
    // Assigning a converter to itself, or to a copy of the same table, must
    // not drop the last reference before taking it again.
    if (this == &source || (shared != nullptr && shared == source.shared))
        return *this;

    Release();
    if (source.shared != nullptr)
    {
        source.shared->refCount.fetch_add(1, std::memory_order_relaxed);
        shared = source.shared;
        mode = source.mode;
    }
    return *this;
}

seNickConverter::~seNickConverter()
{
    Release();
}

void seNickConverter::Release()
{
    Shared* block = shared;
    shared = nullptr;
    if (block == nullptr)
        return;
    // acq_rel: the last holder must see every write the others made to the
    // table before it frees it.
    if (block->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete block;
}

bool seNickConverter::Get(const std::string& user, std::string seNickRecord::*field, bool convert,
                          std::string& out)
{
    if (shared == nullptr)
        return false;
    std::string value;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        seNickMap::const_iterator it = shared->nicks.find(user);
        if (it == shared->nicks.end())
            return false;
        value = it->second.*field;
    }
    out = convert ? EncodeText(value, mode, true) : value;
    return !out.empty();
}

bool seNickConverter::Set(const std::string& user, std::string seNickRecord::*field,
                          const std::string& value)
{
    if (shared == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(shared->mutex);
    auto it = shared->nicks.find(user);
    if (it == shared->nicks.end())
    {
        if (shared->nicks.size() >= NICK_TABLE_CAP)
        {
            LOG_MSG(LOG_ERROR, "nickname table full (%u users), '%s' not recorded\n",
                    static_cast<unsigned>(shared->nicks.size()), user.c_str());
            return false;
        }
        it = shared->nicks.emplace(user, seNickRecord()).first;
    }
    it->second.*field = value;
    return true;
}

bool seNickConverter::GetStatus(const std::string& user, std::string& out)
{
    return Get(user, &seNickRecord::status, false, out);
}

bool seNickConverter::GetClientInfo(const std::string& user, std::string& out)
{
    return Get(user, &seNickRecord::clientInfo, false, out);
}

bool seNickConverter::GetServerNick(const std::string& user, std::string& out)
{
    return Get(user, &seNickRecord::serverNick, false, out);
}

bool seNickConverter::GetPrefix(const std::string& user, std::string& out)
{
    return Get(user, &seNickRecord::prefix, true, out);
}

bool seNickConverter::GetCustomNick(const std::string& user, std::string& out)
{
    return Get(user, &seNickRecord::customNick, true, out);
}

bool seNickConverter::GetDecoratedNick(const std::string& user, std::string& out)
{
    std::string nick;
    if (!GetCustomNick(user, nick))
        return false;
    std::string prefix;
    if (!GetPrefix(user, prefix))
        prefix.clear();
    out = prefix + nick;
    return true;
}

bool seNickConverter::SetStatus(const std::string& user, const std::string& status)
{
    return Set(user, &seNickRecord::status, status);
}

bool seNickConverter::SetClientInfo(const std::string& user, const std::string& info)
{
    return Set(user, &seNickRecord::clientInfo, info);
}

bool seNickConverter::SetServerNick(const std::string& user, const std::string& nick)
{
    return Set(user, &seNickRecord::serverNick, nick);
}

bool seNickConverter::SetPrefix(const std::string& user, const std::string& prefix)
{
    return Set(user, &seNickRecord::prefix, prefix);
}
