// The registry of the symmetric block ciphers two instances can agree on, and
// the factory of keyed single-block cipher objects.
#ifndef VORN_TOOLS_CRYPTO_SYMCIPHER_H
#define VORN_TOOLS_CRYPTO_SYMCIPHER_H

#include <cryptopp/cryptlib.h>

#include "tools/crypto/cryptolistmanager.h"

// Cipher ids as they travel in control messages.
enum SymCipherId
{
    SYMCIPHER_TWOFISH_128 = 700,
    SYMCIPHER_CAST_128 = 800,
    SYMCIPHER_3DES_128 = 950,
    SYMCIPHER_AES_128 = 1300
};

class stBaseSymCipherEntry : public stCryptoListManagerEntry
{
public:
    stBaseSymCipherEntry(const char* name, int id, int keyBits);

    bool IsAvailable(const char* user, const char* service) override;
    // A new keyed object (the caller owns it) of the encryption or decryption
    // direction; keyLength 0 means the cipher's own (16). Null when the library
    // rejects the key (logged) or key is null.
    virtual CryptoPP::BlockCipher* CreateCipher(bool encrypt, const unsigned char* key,
                                                unsigned keyLength) = 0;
    // A copy of source with its key schedule; null when source is not an
    // object of this cipher and direction.
    virtual CryptoPP::BlockCipher* CloneCipher(bool encrypt, const CryptoPP::BlockCipher& source) = 0;

    int GetKeyLength() const { return parameter; }
};

template <class ENC, class DEC>
class stSymCipherEntry : public stBaseSymCipherEntry
{
public:
    using stBaseSymCipherEntry::stBaseSymCipherEntry;
    CryptoPP::BlockCipher* CreateCipher(bool encrypt, const unsigned char* key,
                                        unsigned keyLength) override;
    CryptoPP::BlockCipher* CloneCipher(bool encrypt, const CryptoPP::BlockCipher& source) override;
};

class stSymCipherListManager : public stCryptoListManager
{
public:
    stSymCipherListManager();
    virtual ~stSymCipherListManager();

    // An unregistered id is served by the default cipher ("Twofish-128").
    CryptoPP::BlockCipher* CreateCipher(int symCipherId, bool encrypt, const unsigned char* key,
                                        unsigned keyLength);
    CryptoPP::BlockCipher* CloneCipher(int symCipherId, bool encrypt,
                                       const CryptoPP::BlockCipher* source);
    // Key length in bytes (16 for every id).
    int GetKeyLength(int symCipherId);
};

// The process-wide cipher registry: made by main at start-up, null before.
extern stSymCipherListManager* g_symCipherListManager;

#endif
