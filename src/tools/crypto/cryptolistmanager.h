// Base of the two algorithm registries (key negotiators and symmetric ciphers):
// a fixed list of named algorithms with numeric ids, ordered by preference
// (larger id first), from which offer lists are built and a peer's offer list
// is answered.
#ifndef VORN_TOOLS_CRYPTO_CRYPTOLISTMANAGER_H
#define VORN_TOOLS_CRYPTO_CRYPTOLISTMANAGER_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One registered algorithm.
class stCryptoListManagerEntry
{
public:
    // The id must lie in 0 .. 65535: the preference order packs it into 16 bits.
    stCryptoListManagerEntry(const char* name, int id);
    virtual ~stCryptoListManagerEntry();

    // Whether the algorithm may be offered or chosen for this local user and
    // service; either may be null.
    virtual bool IsAvailable(const char* user, const char* service) = 0;

    std::string GetName() const { return name; }
    int GetId() const { return id; }

protected:
    std::string name;  // as control messages write it, e.g. "AES-128"
    int id;
    int parameter;     // set by the subclass: a negotiator's level, a cipher's key bytes
};

using stCryptoListEntryTable = std::vector<std::unique_ptr<stCryptoListManagerEntry>>;

class stCryptoListManager
{
public:
    stCryptoListManager();
    stCryptoListManager(stCryptoListEntryTable table, int defaultId, int defaultIndex);
    ~stCryptoListManager();

    stCryptoListManager(const stCryptoListManager&) = delete;
    stCryptoListManager& operator=(const stCryptoListManager&) = delete;

    // Installs the entries (owned by this registry from now on) and sorts them.
    void SetList(stCryptoListEntryTable table, int defaultId, int defaultIndex);
    // Rebuilds the preference order: larger id first.
    void SortById();

    // First entry with this id; the default entry for an unregistered id;
    // null only when the registry holds no entry (never built, or cleared).
    stCryptoListManagerEntry* GetEntryById(int id) const;
    // Name of the entry GetEntryById finds; "" when there is none.
    std::string GetNameById(int id) const;
    // Id of the entry named so (cut at the first ";", trimmed, case-insensitive),
    // available or not; the default id for an unregistered name.
    int GetIdByName(const std::string& name) const;
    // True when an available entry carries this (normalised) name.
    bool IsSupported(const std::string& name, const char* user, const char* service) const;

    // The offer list: available names by preference, each followed by "; "
    // except at the last position of the whole order, which gets ";".
    std::string BuildNameList(const char* user, const char* service);
    // The id chosen from a peer's offer list; the default id when nothing matches.
    int ChooseFromList(const std::string& peerList, const char* user, const char* service);

    // Deletes every entry; lookups afterwards find nothing.
    void Clear();

    int GetCount() const { return static_cast<int>(entries.size()); }
    stCryptoListManagerEntry* GetEntryByIndex(int index) const;
    // First position of the order that holds this entry index; GetCount() when none.
    int GetPosition(int index);
    // Stores an entry index at a position (-1, disabled, when the index is out of range).
    void SetPosition(int position, int index);

private:
    // Whether the entry at an order position may be offered or chosen.
    stCryptoListManagerEntry* UsableAt(int position, const char* user, const char* service) const;

    stCryptoListEntryTable entries;  // registration order
    std::vector<int> order;          // preference order: indexes into entries, negative = disabled
    int defaultIndex;
    int defaultId;
    mutable std::mutex mutex;        // guards order
};

#endif
