/*
 * Registers four block ciphers, each with a 128-bit key and its own id, and makes keyed encryption
 * or decryption objects for a chosen id. Each entry is a template over a library encryption class
 * and decryption class; the registry finds the entry by id, falling back to the default
 * Twofish-128 at index 0, and asks it to create a cipher from key bytes or to copy one of the same
 * class. Library exceptions are logged and turned into a null result, and the caller owns every
 * cipher returned.
 */
#include "tools/crypto/symcipher.h"

#include <memory>

#include <cryptopp/aes.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/twofish.h>

#include "tools/log.h"

stSymCipherListManager* g_symCipherListManager = nullptr;

stBaseSymCipherEntry::stBaseSymCipherEntry(const char* name, int id, int keyBits)
    : stCryptoListManagerEntry(name, id)
{
    // Key bits are kept as bytes: 128 becomes 16.
    parameter = keyBits >> 3;
}

bool stBaseSymCipherEntry::IsAvailable(const char*, const char*)
{
    // Every cipher is offered and accepted for any user and service.
    return true;
}

template <class ENC, class DEC>
CryptoPP::BlockCipher* stSymCipherEntry<ENC, DEC>::CreateCipher(bool encrypt, const unsigned char* key,
                                                                unsigned keyLength)
{
    if (!key)
        return nullptr;
    // A zero length means the entry's own key length.
    if (keyLength == 0)
        keyLength = static_cast<unsigned>(GetKeyLength());
    // The unique_ptr frees the half-made object when SetKey throws, e.g. for a key length the
    // cipher rejects.
    std::unique_ptr<CryptoPP::BlockCipher> cipher;
    try {
        if (encrypt)
            cipher.reset(new ENC);
        else
            cipher.reset(new DEC);
        cipher->SetKey(key, keyLength);
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP::Exception caught: \n%s\n\n", e.what());
        return nullptr;
    }
    // Ownership passes to the caller.
    return cipher.release();
}

template <class ENC, class DEC>
CryptoPP::BlockCipher* stSymCipherEntry<ENC, DEC>::CloneCipher(bool encrypt,
                                                               const CryptoPP::BlockCipher& source)
{
    try {
        if (encrypt) {
            // dynamic_cast turns a source of another cipher class, or of the opposite direction,
            // into a null result instead of a copy of the wrong type.
            const ENC* typed = dynamic_cast<const ENC*>(&source);
            return typed ? new ENC(*typed) : nullptr;
        }
        const DEC* typed = dynamic_cast<const DEC*>(&source);
        return typed ? new DEC(*typed) : nullptr;
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP::Exception caught: \n%s\n\n", e.what());
        return nullptr;
    }
}

stSymCipherListManager::stSymCipherListManager()
{
    stCryptoListEntryTable table;
    table.emplace_back(new stSymCipherEntry<CryptoPP::Twofish::Encryption, CryptoPP::Twofish::Decryption>(
        "Twofish-128", SYMCIPHER_TWOFISH_128, 128));
    table.emplace_back(new stSymCipherEntry<CryptoPP::AES::Encryption, CryptoPP::AES::Decryption>(
        "AES-128", SYMCIPHER_AES_128, 128));
    table.emplace_back(new stSymCipherEntry<CryptoPP::CAST128::Encryption, CryptoPP::CAST128::Decryption>(
        "CAST-128", SYMCIPHER_CAST_128, 128));
    table.emplace_back(new stSymCipherEntry<CryptoPP::DES_EDE2::Encryption, CryptoPP::DES_EDE2::Decryption>(
        "3DES-128", SYMCIPHER_3DES_128, 128));
    // Twofish-128 is the default id and index 0 its default entry, used for unknown ids and
    // unmatched offer lists.
    SetList(std::move(table), SYMCIPHER_TWOFISH_128, 0);
}

stSymCipherListManager::~stSymCipherListManager()
{
    // Deletes the registered entries.
    Clear();
}

CryptoPP::BlockCipher* stSymCipherListManager::CreateCipher(int symCipherId, bool encrypt,
                                                            const unsigned char* key, unsigned keyLength)
{
    // The static_cast relies on the constructor registering only stBaseSymCipherEntry subclasses;
    // an unknown id reaches the default entry through GetEntryById.
    auto* entry = static_cast<stBaseSymCipherEntry*>(GetEntryById(symCipherId));
    return entry ? entry->CreateCipher(encrypt, key, keyLength) : nullptr;
}

CryptoPP::BlockCipher* stSymCipherListManager::CloneCipher(int symCipherId, bool encrypt,
                                                           const CryptoPP::BlockCipher* source)
{
    if (!source)
        return nullptr;
    auto* entry = static_cast<stBaseSymCipherEntry*>(GetEntryById(symCipherId));
    return entry ? entry->CloneCipher(encrypt, *source) : nullptr;
}

int stSymCipherListManager::GetKeyLength(int symCipherId)
{
    auto* entry = static_cast<stBaseSymCipherEntry*>(GetEntryById(symCipherId));
    // 0 only when the registry holds no entry.
    return entry ? entry->GetKeyLength() : 0;
}
