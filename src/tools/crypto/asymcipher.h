// The registry of the key negotiators two instances can agree on, and the one
// factory of negotiator objects.
#ifndef VORN_TOOLS_CRYPTO_ASYMCIPHER_H
#define VORN_TOOLS_CRYPTO_ASYMCIPHER_H

#include "tools/crypto/cryptolistmanager.h"

class seAbstractAsymNegotiator;

// Negotiator ids as they travel in control messages.
enum AsymNegotiatorId
{
    ASYMNEGOTIATOR_NONE = 0,
    ASYMNEGOTIATOR_DH = 100
};

class stBaseAsymNegotiatorEntry : public stCryptoListManagerEntry
{
public:
    // level: the CryptoLevel an established negotiation of this kind gives.
    stBaseAsymNegotiatorEntry(const char* name, int id, int level);
    // A new negotiator (the caller owns it); user and service may be null.
    virtual seAbstractAsymNegotiator* CreateNegotiator(int symCipherId, const char* user,
                                                       const char* service) = 0;
    int GetLevel() const { return parameter; }
};

template <class NEGOTIATOR>
class stAsymNegotiatorEntry : public stBaseAsymNegotiatorEntry
{
public:
    using stBaseAsymNegotiatorEntry::stBaseAsymNegotiatorEntry;
    bool IsAvailable(const char*, const char*) override { return true; }
    seAbstractAsymNegotiator* CreateNegotiator(int symCipherId, const char* user,
                                               const char* service) override
    {
        return new NEGOTIATOR(name.c_str(), parameter, symCipherId, user, service);
    }
};

class stAsymCipherListManager : public stCryptoListManager
{
public:
    stAsymCipherListManager();
    virtual ~stAsymCipherListManager();

    // An unregistered id yields a "None" negotiator. Null only for a cleared registry.
    seAbstractAsymNegotiator* CreateNegotiator(int asymId, int symCipherId, const char* user,
                                               const char* service);
};

// The process-wide negotiator registry: made by main at start-up, null before.
extern stAsymCipherListManager* g_asymCipherListManager;

#endif
