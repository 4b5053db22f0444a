/*
 * Cryptographic helpers built on Crypto++. Random pools are seeded from a replaceable system seed
 * reader, with the time or the process id mixed in. The salted-block format puts two random bytes
 * at the start of every cipher block, then the text, an optional CRC and random filler. It
 * encrypts each block on its own and then the last block once more. The same-length format chains
 * blocks, each XORed with the previous ciphertext block, and handles a tail without growing the
 * data. Auth state hashes are built on the salted format, and the public-key wrappers add Base64
 * and turn library exceptions into logged failures.
 */
#include "tools/crypto/crypto.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <cryptopp/crc.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include "tools/config.h"
#include "tools/log.h"
#include "tools/text.h"
#include "tools/timeout.h"

namespace {

using CryptoPP::byte;

// Bytes read from the seed reader for every new pool.
const size_t SEED_SIZE = 32;
// Largest block the same-length format handles (the system's ciphers have 8 or 16).
const unsigned MAX_BLOCK = 32;
// Largest text the salted writer accepts: keeps every size computation far
// below the 32-bit lengths of the wire formats.
const size_t MAX_SALTED_TEXT = 0x10000000u;

void ReadSystemSeed(byte* seed, size_t length)
{
    CryptoPP::OS_GenerateRandomBlock(false, seed, length);
}

// The seed source of every pool. stSetSeedReader replaces it, and passing null there restores this
// one.
stSeedReader g_seedReader = ReadSystemSeed;

// Seeds a pool from the operating system with extra values mixed in, then
// discards some output. Throws the library's exception when the seed cannot be read.
std::unique_ptr<CryptoPP::RandomPool> MakePool(const uint32_t* extra, size_t extraCount, size_t discard)
{
    byte seed[SEED_SIZE];
    // A fresh seed is read for each pool and wiped once mixed in. A failing reader throws, and the
    // callers catch that.
    g_seedReader(seed, sizeof(seed));
    std::unique_ptr<CryptoPP::RandomPool> pool(new CryptoPP::RandomPool);
    pool->IncorporateEntropy(seed, sizeof(seed));
    for (size_t i = 0; i < extraCount; ++i)
        pool->IncorporateEntropy(reinterpret_cast<const byte*>(&extra[i]), sizeof(extra[i]));
    pool->DiscardBytes(discard);
    CryptoPP::SecureWipeArray(seed, sizeof(seed));
    return pool;
}

// Processes one block of data in place through an aligned copy, so cipher
// objects never see an unaligned pointer.
void ProcessBlockAt(CryptoPP::BlockCipher* cipher, byte* data)
{
    // A cipher whose block is larger than this buffer is run on the data directly.
    alignas(16) byte block[MAX_BLOCK];
    unsigned size = cipher->BlockSize();
    if (size > sizeof(block)) {
        cipher->ProcessBlock(data);
        return;
    }
    memcpy(block, data, size);
    cipher->ProcessBlock(block);
    memcpy(data, block, size);
}

// Data shorter than one block is XORed with a block whose every byte holds the
// length, encrypted first when a cipher is given. The same step writes and reads.
void XorLengthPad(CryptoPP::BlockCipher* encryptor, unsigned blockSize, byte* data, unsigned length)
{
    alignas(16) byte pad[MAX_BLOCK];
    // With length 5 and block size 8, the pad is eight bytes of 5, encrypted when a cipher is
    // given, and only the first 5 data bytes are XORed. Doing the same twice restores the data.
    memset(pad, static_cast<int>(length & 0xff), sizeof(pad));
    if (encryptor && encryptor->BlockSize() <= sizeof(pad))
        encryptor->ProcessBlock(pad);
    CryptoPP::xorbuf(data, pad, std::min(length, blockSize));
}

std::string ConfiguredMessage(int which)
{
    // Empty when no configuration has been loaded.
    return g_config ? g_config->GetMessage(which) : std::string();
}

// The record an auth state hash carries: salt, SHA-1(salt, text, NUL), zero.
const size_t AUTH_RECORD_SIZE = CryptoPP::SHA1::DIGESTSIZE + 5;

void FillAuthRecord(byte* record, const char* text)
{
    CryptoPP::SHA1 sha;
    // The caller fills bytes 0..3 with the salt. The 20-byte SHA-1 digest lands in bytes 4..23,
    // and byte 24 is zero, for 25 bytes in all.
    sha.Update(record, 4);
    sha.Update(reinterpret_cast<const byte*>(text), strlen(text) + 1);
    sha.Final(record + 4);
    record[AUTH_RECORD_SIZE - 1] = 0;
}

}  // namespace

void stSetSeedReader(stSeedReader reader)
{
    g_seedReader = reader ? reader : ReadSystemSeed;
}

std::unique_ptr<CryptoPP::RandomPool> CreateRandomPool()
{
    try {
        // A library exception while seeding is logged and gives a null pool.
        uint32_t now = static_cast<uint32_t>(stCalendarNow());
        return MakePool(&now, 1, 16);
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
        return nullptr;
    }
}

std::unique_ptr<CryptoPP::RandomPool> CreateSeededRandomPool()
{
    uint32_t pid = static_cast<uint32_t>(getpid());
    try {
        // Adds the process id and discards more output. On failure it falls back to the plain
        // pool, which may itself be null.
        uint32_t extra[2] = {static_cast<uint32_t>(stCalendarNow()), pid};
        return MakePool(extra, 2, 32);
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
    }
    return CreateRandomPool();
}

bool GenerateRandomBytes(unsigned char* buffer, int count)
{
    if (!buffer || count <= 0)
        return count == 0;
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
    if (!pool) {
        // The buffer is zeroed on failure so that it never holds stale bytes.
        memset(buffer, 0, static_cast<size_t>(count));
        return false;
    }
    pool->GenerateBlock(buffer, static_cast<size_t>(count));
    return true;
}

uint64_t GenerateRandom64()
{
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
    if (!pool)
        return 0;
    byte bytes[8];
    pool->GenerateBlock(bytes, sizeof(bytes));
    uint64_t value = 0;
    // bytes[0] is the least significant byte. A pool failure also gives 0.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

bool EncryptSaltedBlocks(CryptoPP::BlockCipher* encryptor, CryptoPP::RandomNumberGenerator& rng,
                         std::string& buffer, bool addCrc)
{
    const size_t length = buffer.size();
    // Refused inputs leave the buffer untouched.
    if (!encryptor || length == 0 || length > MAX_SALTED_TEXT)
        return false;
    const size_t blockSize = encryptor->BlockSize();
    const size_t perBlock = blockSize - 2;
    const size_t crcSize = addCrc ? 4 : 0;
    const size_t textBlocks = (length - 1) / perBlock + 1;
    // With block size 8 and a 10-byte text with CRC, perBlock is 6, so textBlocks is 9/6+1 = 2 and
    // blocks is 13/6+1 = 3: 24 bytes, whose payload holds the text and the four CRC bytes.
    const size_t blocks = (length + crcSize - 1) / perBlock + 1;
    const size_t size = blocks * blockSize;

    std::string body(size, '\0');
    byte* out = reinterpret_cast<byte*>(&body[0]);
    // The random fill supplies the salt bytes and all the filler after the text at once.
    rng.GenerateBlock(out, size);
    for (size_t k = 0; k < textBlocks; ++k) {
        size_t from = k * perBlock;
        size_t count = std::min(perBlock, length - from);
        // Text fills bytes 2 and on of each block. In the example, 6 bytes go at 2..7 and 4 at
        // 10..13.
        memcpy(out + k * blockSize + 2, buffer.data() + from, count);
    }
    if (addCrc) {
        // Peers check bytes 0 .. S-6 only; the CRC digest is already least
        // significant byte first.
        CryptoPP::CRC32 crc;
        // The CRC covers bytes 0..size-6 (19 of 24 in the example) and sits in the last four
        // bytes, so byte size-5 stays random.
        crc.CalculateDigest(out + size - 4, out, size - 5);
    }
    for (size_t offset = 0; offset < size; offset += blockSize)
        ProcessBlockAt(encryptor, out + offset);
    // When there is more than one block, the last block is encrypted a second time; the reader
    // removes that layer first.
    if (size > blockSize)
        ProcessBlockAt(encryptor, out + size - blockSize);
    // The buffer is replaced only on success.
    buffer.swap(body);
    return true;
}

bool DecryptSaltedBlocks(CryptoPP::BlockCipher* decryptor, std::string& buffer, bool checkCrc,
                         bool requireNul)
{
    if (!decryptor)
        return false;
    const size_t length = buffer.size();
    const size_t blockSize = decryptor->BlockSize();
    bool invalid = false;
    bool crcDiffers = false;
    std::string kept;

    // The writer only ever produces whole blocks; anything else is a forgery
    // (a short body would otherwise pass undecrypted with a valid checksum).
    if (length == 0 || length % blockSize != 0) {
        invalid = true;
    } else {
        byte* data = reinterpret_cast<byte*>(&buffer[0]);
        // The reverse of the writer: the extra layer of the last block comes off first, then every
        // block is decrypted.
        if (length > blockSize)
            ProcessBlockAt(decryptor, data + length - blockSize);
        for (size_t offset = 0; offset + blockSize <= length; offset += blockSize)
            ProcessBlockAt(decryptor, data + offset);
        if (checkCrc) {
            if (length < 5) {
                invalid = true;
            } else {
                byte digest[4];
                CryptoPP::CRC32 crc;
                // This is the same span the writer checksummed.
                crc.CalculateDigest(digest, data, length - 5);
                crcDiffers = memcmp(digest, data + length - 4, 4) != 0;
            }
        }
        if (!invalid) {
            kept.reserve(length);
            // The two salt bytes of each block are dropped. The filler and CRC still follow the
            // text, so readers take the text up to its NUL.
            for (size_t i = 0; i < length; ++i) {
                if (i % blockSize >= 2)
                    kept += buffer[i];
            }
            // A text with no NUL anywhere would have no end for readers to find.
            if (requireNul && kept.find('\0') == std::string::npos)
                invalid = true;
        }
    }

    if (invalid) {
        // On a malformed body the buffer becomes the configured "invalid" text plus a NUL (just a
        // NUL without a configuration).
        buffer = ConfiguredMessage(MSG_INVALID);
        buffer += '\0';
        return false;
    }
    if (crcDiffers) {
        std::string text = ConfiguredMessage(MSG_TAKEOVER);
        // On a CRC mismatch the decrypted text up to its first NUL is shown inside the configured
        // takeover message, and the call still answers false.
        ReplaceAll(text, "${message}", kept.substr(0, kept.find('\0')));
        buffer = text;
        buffer += '\0';
        return false;
    }
    buffer.swap(kept);
    return true;
}

bool EncryptSessionMessage(seKeyLookup* session, uint64_t keyNum, std::string& buffer, bool addCrc)
{
    if (!session)
        return false;
    // The session supplies the pool and, through keyNum, the cipher; EncryptSaltedBlocks refuses a
    // null cipher.
    CryptoPP::RandomNumberGenerator* pool = session->GetRandomPool();
    if (!pool)
        return false;
    return EncryptSaltedBlocks(session->GetEncryptor(keyNum), *pool, buffer, addCrc);
}

bool DecryptSessionMessage(seKeyLookup* session, uint64_t keyNum, std::string& buffer, bool checkCrc,
                           bool requireNul)
{
    if (!session)
        return false;
    return DecryptSaltedBlocks(session->GetDecryptor(keyNum), buffer, checkCrc, requireNul);
}

void EncryptSameLength(CryptoPP::BlockCipher* encryptor, unsigned char* data, unsigned length,
                       bool encryptPad)
{
    // Null data is accepted only with a length of 0.
    if (!encryptor || (!data && length > 0))
        return;
    const unsigned blockSize = encryptor->BlockSize();
    // Over-large blocks leave the data unchanged.
    if (blockSize > MAX_BLOCK)
        return;
    for (unsigned offset = 0; offset + blockSize <= length; offset += blockSize) {
        // Each block after the first is XORed with the ciphertext of the block before it, so no
        // initial vector is used.
        if (offset > 0)
            CryptoPP::xorbuf(data + offset, data + offset - blockSize, blockSize);
        ProcessBlockAt(encryptor, data + offset);
    }
    if (length % blockSize == 0)
        return;
    if (length > blockSize) {
        // With length 13 and block size 8, block 0 is encrypted, then bytes 5..12 are encrypted
        // again. That covers 3 ciphertext bytes and the 5 tail bytes, so the length stays 13.
        ProcessBlockAt(encryptor, data + length - blockSize);
    } else {
        // Data shorter than one block gets only the length pad, so an empty call changes nothing.
        XorLengthPad(encryptPad ? encryptor : nullptr, blockSize, data, length);
    }
}

void DecryptSameLength(CryptoPP::BlockCipher* decryptor, unsigned char* data, unsigned length,
                       CryptoPP::BlockCipher* encryptor)
{
    if (!decryptor || (!data && length > 0))
        return;
    const unsigned blockSize = decryptor->BlockSize();
    if (blockSize > MAX_BLOCK)
        return;
    // The tail step comes first here because the writer did it last.
    if (length % blockSize != 0) {
        if (length > blockSize) {
            ProcessBlockAt(decryptor, data + length - blockSize);
        } else {
            // The pad is encrypted on both sides, so the caller passes the same key's encryptor,
            // or null when the data was written with encryptPad false.
            XorLengthPad(encryptor, blockSize, data, length);
        }
    }
    alignas(16) byte previous[MAX_BLOCK];
    alignas(16) byte current[MAX_BLOCK];
    for (unsigned offset = 0; offset + blockSize <= length; offset += blockSize) {
        // The ciphertext is saved before the in-place decryption, because the next block is XORed
        // with it.
        memcpy(current, data + offset, blockSize);
        ProcessBlockAt(decryptor, data + offset);
        if (offset > 0)
            CryptoPP::xorbuf(data + offset, previous, blockSize);
        memcpy(previous, current, blockSize);
    }
}

std::string CreateAuthStateHash(CryptoPP::BlockCipher* encryptor, const char* text)
{
    if (!encryptor || !text)
        return std::string();
    byte record[AUTH_RECORD_SIZE];
    // A random salt, or an empty answer when none can be drawn.
    if (!GenerateRandomBytes(record, 4))
        return std::string();
    FillAuthRecord(record, text);
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
    if (!pool)
        return std::string();
    std::string body(reinterpret_cast<const char*>(record), sizeof(record));
    // No CRC is added. With block size 8 the 25-byte record needs 24/6+1 = 5 blocks: 40 bytes
    // before Base64.
    if (!EncryptSaltedBlocks(encryptor, *pool, body, false))
        return std::string();
    return Base64Encode(body);
}

bool VerifyAuthStateHash(CryptoPP::BlockCipher* decryptor, const std::string& token, const char* text)
{
    if (!decryptor || !text)
        return false;
    LOG_MSG(LOG_DEBUG, "VerifyAuthStateHash() - Decoding Hash Code: ");
    std::string body = Base64Decode(token);
    // The record's final zero byte meets the NUL requirement.
    if (!DecryptSaltedBlocks(decryptor, body, false, true)) {
        LOG_MSG(LOG_DEBUG, "Error\n");
        return false;
    }
    LOG_MSG(LOG_DEBUG, "Uncrypted\n");
    LOG_MSG(LOG_DEBUG, "VerifyAuthStateHash() - Checking Text/Hash: ");
    if (body.size() < AUTH_RECORD_SIZE) {
        LOG_MSG(LOG_DEBUG, "Size Error\n");
        return false;
    }
    byte expected[AUTH_RECORD_SIZE];
    // The salt from the token rebuilds the expected record. Only the first 25 bytes are compared,
    // so the filler after them is ignored.
    memcpy(expected, body.data(), 4);
    FillAuthRecord(expected, text);
    if (memcmp(expected, body.data(), AUTH_RECORD_SIZE) != 0) {
        LOG_MSG(LOG_DEBUG, "Error\n");
        return false;
    }
    LOG_MSG(LOG_DEBUG, "Accepted\n");
    return true;
}

std::string PublicKeyEncrypt(const CryptoPP::PK_Encryptor& encryptor, const std::string& data)
{
    try {
        size_t size = encryptor.CiphertextLength(data.size());
        // The library answers 0 when the key cannot take a message of this length.
        if (size == 0)
            return std::string();
        std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
        if (!pool)
            return std::string();
        std::string out(size, '\0');
        encryptor.Encrypt(*pool, reinterpret_cast<const byte*>(data.data()), data.size(),
                          reinterpret_cast<byte*>(&out[0]));
        return Base64Encode(out);
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
        return std::string();
    }
}

bool PublicKeyDecrypt(const CryptoPP::PK_Decryptor& decryptor, const std::string& token, std::string& data)
{
    try {
        std::string in = Base64Decode(token);
        size_t max = decryptor.MaxPlaintextLength(in.size());
        // The library answers 0 for a ciphertext length the key cannot produce.
        if (in.empty() || max == 0)
            return false;
        std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
        if (!pool)
            return false;
        std::string out(max, '\0');
        CryptoPP::DecodingResult result =
            decryptor.Decrypt(*pool, reinterpret_cast<const byte*>(in.data()), in.size(),
                              reinterpret_cast<byte*>(&out[0]));
        if (!result.isValidCoding)
            return false;
        // data is replaced only when the decoding is valid.
        out.resize(result.messageLength);
        data.swap(out);
        return true;
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
        return false;
    }
}

std::string PublicKeySign(const CryptoPP::PK_Signer& signer, const std::string& text)
{
    try {
        std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
        if (!pool)
            return std::string();
        std::string signature(signer.MaxSignatureLength(), '\0');
        size_t size = signer.SignMessage(*pool, reinterpret_cast<const byte*>(text.data()), text.size(),
                                         reinterpret_cast<byte*>(&signature[0]));
        // The buffer is sized for the longest signature, then cut to the length actually written.
        signature.resize(size);
        return Base64Encode(signature);
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
        return std::string();
    }
}

bool PublicKeyVerify(const CryptoPP::PK_Verifier& verifier, const std::string& text,
                     const std::string& signature)
{
    try {
        std::string raw = Base64Decode(signature);
        // An empty or over-long signature is refused before the library sees it.
        if (raw.empty() || raw.size() > verifier.MaxSignatureLength())
            return false;
        return verifier.VerifyMessage(reinterpret_cast<const byte*>(text.data()), text.size(),
                                      reinterpret_cast<const byte*>(raw.data()), raw.size());
    } catch (const CryptoPP::Exception& e) {
        LOG_MSG(LOG_ERROR, "CryptoPP Exception : %s\n", e.what());
        return false;
    }
}
