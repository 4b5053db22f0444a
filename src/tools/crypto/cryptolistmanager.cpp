/*
 * Keeps a table of algorithm entries in registration order beside a separate preference order of
 * entry indexes, which SortById rebuilds so that larger ids come first. Lookups by id or name scan
 * the table itself and fall back to the configured default. Offer lists and answers to a peer's
 * list walk the preference order instead, skipping positions that are disabled or whose entry is
 * unavailable for the given user and service. SortById, BuildNameList, ChooseFromList and the two
 * position accessors take the mutex; the table lookups do not.
 */
#include "tools/crypto/cryptolistmanager.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tools/text.h"

namespace {

// A name as a peer or caller writes it: cut before the first ";", trimmed.
std::string NormaliseName(const std::string& name)
{
    // Only the part before the first ";" counts, so "AES-128; extra" is looked up as "AES-128".
    size_t semicolon = name.find(';');
    return TrimSpace(semicolon == std::string::npos ? name : name.substr(0, semicolon));
}

// Larger id (upper 16 bits) first.
int CompareIds(const void* a, const void* b)
{
    // Only the upper 16 bits, where SortById packs the id, are compared and the packed index is
    // ignored; qsort is not stable, so entries with equal ids may come out in either order.
    uint32_t x = *static_cast<const uint32_t*>(a) >> 16;
    uint32_t y = *static_cast<const uint32_t*>(b) >> 16;
    if (x > y)
        return -1;
    if (x < y)
        return 1;
    return 0;
}

}  // namespace

// A null name becomes an empty string; parameter stays 0 until a subclass sets it.
stCryptoListManagerEntry::stCryptoListManagerEntry(const char* name, int id)
    : name(name ? name : ""), id(id), parameter(0)
{
}

stCryptoListManagerEntry::~stCryptoListManagerEntry() = default;

stCryptoListManager::stCryptoListManager() : defaultIndex(0), defaultId(0)
{
}

// The members are zeroed first and then set by SetList, which also builds the order.
stCryptoListManager::stCryptoListManager(stCryptoListEntryTable table, int defaultId, int defaultIndex)
    : defaultIndex(0), defaultId(0)
{
    SetList(std::move(table), defaultId, defaultIndex);
}

stCryptoListManager::~stCryptoListManager() = default;

void stCryptoListManager::SetList(stCryptoListEntryTable table, int defaultId, int defaultIndex)
{
    entries = std::move(table);
    this->defaultId = defaultId;
    this->defaultIndex = defaultIndex;
    // Sized to the table before sorting; SortById resizes it again and overwrites every position.
    order.assign(entries.size(), -1);
    SortById();
}

void stCryptoListManager::SortById()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> keys(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each key packs the id into the upper 16 bits and the table index into the lower 16, so
        // sorting the keys carries the index along; e.g. ids 3 and 7 at indexes 0 and 1 give
        // 0x30000 and 0x70001, which sort to 0x70001 first and make the order [1, 0]. A null entry
        // counts as id 0 and sorts with the id-0 entries at the end.
        uint32_t id = entries[i] ? static_cast<uint32_t>(entries[i]->GetId()) & 0xffffu : 0;
        keys[i] = (id << 16) | static_cast<uint32_t>(i & 0xffffu);
    }
    if (!keys.empty())
        qsort(keys.data(), keys.size(), sizeof(uint32_t), CompareIds);
    order.resize(entries.size());
    for (size_t i = 0; i < keys.size(); ++i)
        order[i] = static_cast<int>(keys[i] & 0xffffu);
}

stCryptoListManagerEntry* stCryptoListManager::GetEntryById(int id) const
{
    for (const auto& entry : entries) {
        if (entry && entry->GetId() == id)
            return entry.get();
    }
    // An unknown id yields the entry at defaultIndex, which is null when that index is out of
    // range or the table has been cleared.
    return GetEntryByIndex(defaultIndex);
}

std::string stCryptoListManager::GetNameById(int id) const
{
    stCryptoListManagerEntry* entry = GetEntryById(id);
    return entry ? entry->GetName() : std::string();
}

int stCryptoListManager::GetIdByName(const std::string& name) const
{
    std::string wanted = NormaliseName(name);
    // Available and unavailable entries match alike, unlike IsSupported; the first match in
    // registration order wins.
    for (const auto& entry : entries) {
        if (entry && EqualsNoCase(entry->GetName(), wanted))
            return entry->GetId();
    }
    return defaultId;
}

bool stCryptoListManager::IsSupported(const std::string& name, const char* user, const char* service) const
{
    std::string wanted = NormaliseName(name);
    for (const auto& entry : entries) {
        if (entry && entry->IsAvailable(user, service) && EqualsNoCase(entry->GetName(), wanted))
            return true;
    }
    return false;
}

stCryptoListManagerEntry* stCryptoListManager::UsableAt(int position, const char* user,
                                                        const char* service) const
{
    // Positions outside the order, a negative (disabled) index, an index beyond the table and an
    // unavailable entry all yield null.
    if (position < 0 || position >= static_cast<int>(order.size()))
        return nullptr;
    stCryptoListManagerEntry* entry = GetEntryByIndex(order[position]);
    if (!entry || !entry->IsAvailable(user, service))
        return nullptr;
    return entry;
}

std::string stCryptoListManager::BuildNameList(const char* user, const char* service)
{
    // UsableAt does not lock, so holding the mutex here keeps the order steady for the whole walk.
    std::lock_guard<std::mutex> lock(mutex);
    std::string list;
    int count = static_cast<int>(order.size());
    for (int i = 0; i < count; ++i) {
        stCryptoListManagerEntry* entry = UsableAt(i, user, service);
        if (!entry)
            continue;
        list += entry->GetName();
        // The separator follows the position in the whole order, so a list
        // whose last position is skipped ends in "; "; peers accept both.
        list += (i == count - 1) ? ";" : "; ";
    }
    return list;
}

int stCryptoListManager::ChooseFromList(const std::string& peerList, const char* user,
                                        const char* service)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string list = TrimSpace(peerList);
    int count = static_cast<int>(order.size());
    // An empty peer list or an empty order answers with the default id without parsing.
    if (list.empty() || count == 0)
        return defaultId;
    // The trailing ";" lets the loop below end every token, the last one included, at a semicolon.
    if (list.back() != ';')
        list += ';';

    // Score k² + i² + 1 for the peer's rank k and our rank i; the smallest wins.
    // 64 bits: a peer may send any number of tokens.
    std::vector<uint64_t> scores(count, 0);
    // k counts every token of the peer's list, matched or not, so it is the peer's rank.
    uint64_t k = 0;
    size_t start = 0;
    size_t semicolon;
    while ((semicolon = list.find(';', start)) != std::string::npos) {
        std::string token = TrimSpace(list.substr(start, semicolon - start));
        for (int i = 0; i < count; ++i) {
            stCryptoListManagerEntry* entry = UsableAt(i, user, service);
            if (!entry)
                continue;
            if (EqualsNoCase(entry->GetName(), token)) {
                // Only the first mention of one of our algorithms scores, and the +1 keeps 0
                // meaning unmatched; e.g. the peer's "B; A;" against our order A, B gives B k=0,
                // i=1, score 2 and A k=1, i=0, score 2, a tie that goes to the larger id.
                if (scores[i] == 0)
                    scores[i] = k * k + static_cast<uint64_t>(i) * static_cast<uint64_t>(i) + 1;
                break;
            }
        }
        ++k;
        start = semicolon + 1;
    }

    // best starts at position 0 even when that scored 0; the first scored position then replaces
    // it, and on equal scores the entry with the larger id wins.
    int best = 0;
    for (int j = 1; j < count; ++j) {
        if (scores[j] == 0)
            continue;
        if (scores[best] == 0 || scores[j] < scores[best]) {
            best = j;
        } else if (scores[j] == scores[best]) {
            stCryptoListManagerEntry* candidate = UsableAt(j, user, service);
            stCryptoListManagerEntry* current = UsableAt(best, user, service);
            if (candidate && (!current || candidate->GetId() > current->GetId()))
                best = j;
        }
    }
    // Nothing in the peer's list matched a usable entry.
    if (scores[best] == 0)
        return defaultId;
    stCryptoListManagerEntry* entry = UsableAt(best, user, service);
    return entry ? entry->GetId() : defaultId;
}

void stCryptoListManager::Clear()
{
    // Only the table is emptied; GetEntryByIndex then returns null for every stored index, so
    // UsableAt finds nothing.
    entries.clear();
}

stCryptoListManagerEntry* stCryptoListManager::GetEntryByIndex(int index) const
{
    if (index < 0 || index >= static_cast<int>(entries.size()))
        return nullptr;
    return entries[index].get();
}

int stCryptoListManager::GetPosition(int index)
{
    std::lock_guard<std::mutex> lock(mutex);
    int count = static_cast<int>(entries.size());
    // Only positions below both the table size and the order size are searched.
    for (int i = 0; i < count && i < static_cast<int>(order.size()); ++i) {
        if (order[i] == index)
            return i;
    }
    return count;
}

void stCryptoListManager::SetPosition(int position, int index)
{
    std::lock_guard<std::mutex> lock(mutex);
    int count = static_cast<int>(entries.size());
    if (position < 0 || position >= count || position >= static_cast<int>(order.size()))
        return;
    // An index at or beyond the table size is stored as -1, disabling the position; a negative
    // index is stored as given and reads as disabled too.
    order[position] = (index < count) ? index : -1;
}
