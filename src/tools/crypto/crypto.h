// The system's own encryption formats between two instances, and the random
// source behind them.
//
// - Salted block format (message texts): every block carries two random salt
//   bytes and B - 2 text bytes, optionally a CRC-32 at the end; each block is
//   encrypted by itself and the last one once more.
// - Same-length chained format (binary data whose length must not change).
// - Auth state hash: a salted, encrypted SHA-1 token proving knowledge of a key.
//
// Cipher objects are keyed single-block transformations made by the cipher
// registry (symcipher.h); only their block size and single-block processing
// are used. Peers apply these rules byte for byte.
#ifndef VORN_TOOLS_CRYPTO_CRYPTO_H
#define VORN_TOOLS_CRYPTO_CRYPTO_H

#include <cstdint>
#include <memory>
#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/randpool.h>

// What the conversation wrappers below need from a conversation: the cipher
// objects of its key table by key number (null when the number is unknown) and
// its long-lived random pool (null when it could not be made).
class seKeyLookup
{
public:
    virtual CryptoPP::BlockCipher* GetEncryptor(uint64_t keyNum) = 0;
    virtual CryptoPP::BlockCipher* GetDecryptor(uint64_t keyNum) = 0;
    virtual CryptoPP::RandomNumberGenerator* GetRandomPool() = 0;

protected:
    ~seKeyLookup() = default;
};

// --- Random source -------------------------------------------------------

// A pool seeded with 32 bytes from the operating system, the current time mixed
// in and 16 bytes of output discarded. Null when the seed cannot be read (the
// library's exception is logged, never thrown).
std::unique_ptr<CryptoPP::RandomPool> CreateRandomPool();
// As CreateRandomPool, the process id mixed in as well and 32 bytes discarded;
// falls back to CreateRandomPool on a library failure.
std::unique_ptr<CryptoPP::RandomPool> CreateSeededRandomPool();
// Fills count bytes from a fresh pool; false (buffer zeroed) when no pool could
// be made.
bool GenerateRandomBytes(unsigned char* buffer, int count);
// Eight bytes from a fresh pool, the first drawn least significant; 0 when no
// pool could be made.
uint64_t GenerateRandom64();

// Where the pools' seed comes from: by default the operating system's
// non-blocking random device. Tests install a reader that throws the library's
// exception to act out an unreadable device; nullptr restores the default.
using stSeedReader = void (*)(CryptoPP::byte* seed, size_t length);
void stSetSeedReader(stSeedReader reader);

// --- Salted block format -------------------------------------------------

// Replaces buffer (the text, with its NUL for message texts) by the encrypted
// body, drawing salt and fill from rng. False, buffer unchanged, for a null
// encryptor or an empty text.
bool EncryptSaltedBlocks(CryptoPP::BlockCipher* encryptor, CryptoPP::RandomNumberGenerator& rng,
                         std::string& buffer, bool addCrc);
// Decrypts buffer in place and keeps the text bytes (the salt dropped); the
// message text is what precedes their first NUL. A body that is not genuine
// (wrong size, no NUL when required, checksum mismatch) becomes the configured
// "invalid" or "takeover" text followed by a NUL, and the result is false.
// False, buffer unchanged, for a null decryptor.
bool DecryptSaltedBlocks(CryptoPP::BlockCipher* decryptor, std::string& buffer, bool checkCrc,
                         bool requireNul);

// The same with the conversation's cipher objects for keyNum and, for writing,
// the conversation's own pool. False, buffer unchanged, when the conversation
// lacks the key or the pool.
bool EncryptSessionMessage(seKeyLookup* session, uint64_t keyNum, std::string& buffer, bool addCrc);
bool DecryptSessionMessage(seKeyLookup* session, uint64_t keyNum, std::string& buffer, bool checkCrc,
                           bool requireNul);

// --- Same-length chained format -------------------------------------------

// Encrypts length bytes in place; the length never changes. A tail shorter than
// one block is XORed with a pad block of the value length, encrypted when
// encryptPad is set. Nothing happens with a null encryptor.
void EncryptSameLength(CryptoPP::BlockCipher* encryptor, unsigned char* data, unsigned length,
                       bool encryptPad);
// Reverses EncryptSameLength; data shorter than one block needs the encryptor
// of the same key when the writer encrypted the pad block.
void DecryptSameLength(CryptoPP::BlockCipher* decryptor, unsigned char* data, unsigned length,
                       CryptoPP::BlockCipher* encryptor);

// --- Auth state hash ------------------------------------------------------

// Base64 token over text (43 characters for a 16-byte block, 54 for an 8-byte
// one); empty for a null encryptor, a null text or when no pool can be made.
std::string CreateAuthStateHash(CryptoPP::BlockCipher* encryptor, const char* text);
// True when token is an auth state hash over text made with the matching key.
bool VerifyAuthStateHash(CryptoPP::BlockCipher* decryptor, const std::string& token, const char* text);

// --- Public-key helpers ---------------------------------------------------

// data encrypted with a public key, as unpadded base64; "" on failure.
std::string PublicKeyEncrypt(const CryptoPP::PK_Encryptor& encryptor, const std::string& data);
// Decrypts a PublicKeyEncrypt text into data; false on failure.
bool PublicKeyDecrypt(const CryptoPP::PK_Decryptor& decryptor, const std::string& token,
                      std::string& data);
// Signature of text as unpadded base64; "" on failure.
std::string PublicKeySign(const CryptoPP::PK_Signer& signer, const std::string& text);
// True when signature is a valid PublicKeySign signature of text.
bool PublicKeyVerify(const CryptoPP::PK_Verifier& verifier, const std::string& text,
                     const std::string& signature);

#endif
