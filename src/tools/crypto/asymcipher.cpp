/*
 * Registers the two key negotiators, "None" and "Diffie-Hellman", with their wire ids and the
 * CryptoLevel each gives once established. CreateNegotiator looks the id up and lets the entry
 * build the matching negotiator type.
 */
#include "tools/crypto/asymcipher.h"

#include "engine/asymnegotiator/dhnegotiator.h"
#include "engine/asymnegotiator/nonenegotiator.h"

stAsymCipherListManager* g_asymCipherListManager = nullptr;

namespace {

// CryptoLevel of each kind once established.
const int LEVEL_NONE = 1;
const int LEVEL_DH = 2;

}  // namespace

stBaseAsymNegotiatorEntry::stBaseAsymNegotiatorEntry(const char* name, int id, int level)
    : stCryptoListManagerEntry(name, id)
{
    // GetLevel reads the level back from this inherited field.
    parameter = level;
}

stAsymCipherListManager::stAsymCipherListManager()
{
    stCryptoListEntryTable table;
    table.emplace_back(new stAsymNegotiatorEntry<seNoneNegotiator>("None", ASYMNEGOTIATOR_NONE, LEVEL_NONE));
    table.emplace_back(new stAsymNegotiatorEntry<seDHNegotiator>("Diffie-Hellman", ASYMNEGOTIATOR_DH, LEVEL_DH));
    // Ownership of the entries passes to the manager, with ASYMNEGOTIATOR_NONE handed over as the
    // list's default id.
    SetList(std::move(table), ASYMNEGOTIATOR_NONE, 0);
}

stAsymCipherListManager::~stAsymCipherListManager()
{
    Clear();
}

seAbstractAsymNegotiator* stAsymCipherListManager::CreateNegotiator(int asymId, int symCipherId,
                                                                    const char* user, const char* service)
{
    auto* entry = static_cast<stBaseAsymNegotiatorEntry*>(GetEntryById(asymId));
    // A null entry gives a null negotiator; otherwise the caller owns the new object.
    return entry ? entry->CreateNegotiator(symCipherId, user, service) : nullptr;
}
