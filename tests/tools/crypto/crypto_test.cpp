/*
 * Tests the crypto tools against the symmetric ciphers in ALL_CIPHERS and against Crypto++ RSA
 * keys. The salted-block tests check several things: sizes, the byte layout (two salt bytes per
 * block, text, fill, optional CRC32, last block encrypted twice), and the replacement texts for
 * malformed bodies. Session-message tests resolve keys through a seKeyLookup by number. Later
 * tests cover same-length encryption, auth state hash tokens, random sources whose seeding throws,
 * and the RSA encrypt and sign helpers. Most tests build a CryptoEnvironment first, and a test
 * that installs a seed reader must remove it before the next test runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cryptopp/crc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "tools/crypto/crypto.h"
#include "tools/crypto/symcipher.h"
#include "tools/text.h"

#include "tools/crypto/cryptotestsupport.h"

using namespace cryptotest;

namespace {

// Owns an encryptor and a decryptor built from the same key, so a test can encrypt and decrypt
// with matching ciphers.
struct KeyPair
{
    std::unique_ptr<CryptoPP::BlockCipher> enc;
    std::unique_ptr<CryptoPP::BlockCipher> dec;
};

// Builds both directions of cipher id from a 16-byte key filled by FillKey. A different start
// value gives the "other key" used to check that foreign keys are rejected.
KeyPair MakeKey(int id, unsigned char start = 0)
{
    unsigned char key[16];
    FillKey(key, start);
    stSymCipherListManager ciphers;
    // The unique_ptrs take ownership of both created ciphers, so the cipher objects stay in the
    // KeyPair after the local manager is destroyed.
    return {std::unique_ptr<CryptoPP::BlockCipher>(ciphers.CreateCipher(id, true, key, 0)),
            std::unique_ptr<CryptoPP::BlockCipher>(ciphers.CreateCipher(id, false, key, 0))};
}

// Text of n bytes covering NUL and the high half of the byte range.
std::string SampleBytes(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += static_cast<char>(i % 5 == 1 ? 0 : 0x80 + (i * 37) % 128);
    return text;
}

// Undoes the salted encryption without any check: last block first, then all.
std::string RawDecrypt(CryptoPP::BlockCipher* dec, std::string body)
{
    // The last block was encrypted a second time, so it is decrypted once first. After that, every
    // whole block is decrypted, salt included, and any trailing partial block is left as it is.
    unsigned b = dec->BlockSize();
    auto* data = reinterpret_cast<CryptoPP::byte*>(&body[0]);
    // A single-block body was encrypted only once, so the extra step runs only when there is more
    // than one block.
    if (body.size() > b)
        dec->ProcessBlock(data + body.size() - b);
    for (size_t off = 0; off + b <= body.size(); off += b)
        dec->ProcessBlock(data + off);
    return body;
}

// Returns the CRC32 of the first length bytes as the four digest bytes CalculateDigest writes, the
// form the checksum takes inside a salted body.
std::string Crc32Le(const std::string& data, size_t length)
{
    CryptoPP::byte digest[4];
    CryptoPP::CRC32().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(data.data()), length);
    return std::string(reinterpret_cast<const char*>(digest), 4);
}

// Key lookup for the session-message tests: a key number missing from keys yields a null cipher,
// and clearing pool yields a null random pool.
class FakeConversation : public seKeyLookup
{
public:
    CryptoPP::BlockCipher* GetEncryptor(uint64_t keyNum) override
    {
        return keys.count(keyNum) ? keys[keyNum].enc.get() : nullptr;
    }
    CryptoPP::BlockCipher* GetDecryptor(uint64_t keyNum) override
    {
        return keys.count(keyNum) ? keys[keyNum].dec.get() : nullptr;
    }
    CryptoPP::RandomNumberGenerator* GetRandomPool() override { return pool.get(); }

    std::map<uint64_t, KeyPair> keys;
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
};

// Installed with stSetSeedReader, so every attempt to seed a random pool throws a Crypto++
// OS_RNG_Err.
void ThrowingSeedReader(CryptoPP::byte*, size_t)
{
    throw CryptoPP::OS_RNG_Err("random device unreadable");
}

}  // namespace

// Each cipher and each length from 1 to three blocks plus one is tried with and without a
// checksum, and each must encrypt and decrypt back to the same leading bytes.
TEST(SaltedBlocks, RoundTripEveryCipherAndLength)
{
    CryptoEnvironment env;
    CountingRng rng;
    for (const auto& c : ALL_CIPHERS) {
        KeyPair key = MakeKey(c.id);
        // Two bytes of each block hold salt, so a 16-byte block carries 14 text bytes and an
        // 8-byte block carries 6.
        const unsigned perBlock = c.blockSize - 2;
        for (size_t length = 1; length <= 3 * c.blockSize + 1; ++length) {
            for (bool crc : {true, false}) {
                std::string text = SampleBytes(length);
                std::string body = text;
                ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, body, crc)) << c.name << " " << length;
                // k is the checksum length. The body needs enough blocks for length + k bytes.
                // Example with AES, length 11 and a CRC: (11 + 3) / 14 + 1 = 2 blocks, which is 32
                // bytes.
                size_t k = crc ? 4 : 0;
                EXPECT_EQ(body.size(), ((length + k - 1) / perBlock + 1) * c.blockSize);
                EXPECT_NE(body.substr(0, 2 + length), text);
                ASSERT_TRUE(DecryptSaltedBlocks(key.dec.get(), body, crc, false)) << c.name << " " << length;
                // Decryption drops the two salt bytes of every block, so what stays is a whole
                // number of perBlock chunks.
                EXPECT_EQ(body.size() % perBlock, 0u);
                EXPECT_EQ(body.substr(0, length), text) << c.name << " " << length;
            }
        }
    }
}

TEST(SaltedBlocks, EmptyTextOrNullCipherLeavesBufferAlone)
{
    CryptoEnvironment env;
    CountingRng rng;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    std::string empty;
    // Empty text and a null cipher both make the call fail and leave the buffer untouched. text
    // holds "abc" plus its NUL.
    EXPECT_FALSE(EncryptSaltedBlocks(key.enc.get(), rng, empty, true));
    EXPECT_EQ(empty, "");
    std::string text("abc", 4);
    EXPECT_FALSE(EncryptSaltedBlocks(nullptr, rng, text, true));
    EXPECT_EQ(text, std::string("abc", 4));
    EXPECT_FALSE(DecryptSaltedBlocks(nullptr, text, true, true));
    EXPECT_EQ(text, std::string("abc", 4));
}

// With AES and a checksum, 10 text bytes + 4 checksum bytes = 14 fit in one block. 11 + 4 = 15
// needs a second block.
TEST(SaltedBlocks, SizeGrowsOnlyPastWholeBlocks)
{
    CryptoEnvironment env;
    CountingRng rng;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    std::string ten(10, 'x');
    std::string eleven(11, 'x');
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, ten, true));
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, eleven, true));
    EXPECT_EQ(ten.size(), 16u);
    EXPECT_EQ(eleven.size(), 32u);
}

// With a counting generator starting at 0x10, the salt and fill bytes equal 0x10 plus their offset
// in the block, which makes the layout predictable.
TEST(SaltedBlocks, SingleBlockLayout)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    CountingRng rng(0x10);
    std::string body("hello", 6);  // five letters and the NUL
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, body, true));
    ASSERT_EQ(body.size(), 16u);
    // 16 bytes encode to 22 base64 characters, which shows that Base64Encode adds no padding.
    EXPECT_EQ(Base64Encode(body).size(), 22u);

    std::string plain = RawDecrypt(key.dec.get(), body);
    std::string expected;
    // Layout: two salt bytes, the six text bytes, four fill bytes, then the CRC32 of bytes 0 to 10
    // in bytes 12 to 15.
    expected += "\x10\x11";
    expected += std::string("hello", 6);
    expected += "\x18\x19\x1a\x1b";
    expected += Crc32Le(expected, 11);  // bytes 0-10: byte 11 is outside the checksum
    EXPECT_EQ(plain, expected);

    ASSERT_TRUE(DecryptSaltedBlocks(key.dec.get(), body, true, true));
    EXPECT_EQ(body.substr(0, 6), std::string("hello", 6));
    // 16 bytes minus 2 salt bytes leaves 14: text, fill and checksum all stay after decryption.
    EXPECT_EQ(body.size(), 14u);
}

// 3DES has 8-byte blocks, so 6 text bytes fit per block. The 20 text bytes and the checksum need
// four blocks, 32 bytes in all.
TEST(SaltedBlocks, MultiBlockLayoutEncryptsTheLastBlockTwice)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_3DES_128);
    CountingRng rng(0x40);
    std::string text = "abcdefghijklmnopqrs";
    text += '\0';  // 20 bytes with the NUL
    std::string body = text;
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, body, true));
    ASSERT_EQ(body.size(), 32u);

    std::string expected;
    // Each block starts with two counter bytes at 0x40 + 8k, then six text bytes. The fourth block
    // holds only text bytes 18 and 19.
    for (int k = 0; k < 4; ++k) {
        expected += static_cast<char>(0x40 + 8 * k);
        expected += static_cast<char>(0x41 + 8 * k);
        expected += text.substr(6 * k, 6);
    }
    expected.resize(28);                // text bytes 18, 19 at 26, 27
    expected += Crc32Le(expected, 27);  // the NUL at 27 is outside the checksum
    EXPECT_EQ(RawDecrypt(key.dec.get(), body), expected);

    // Blocks 0..3 once each, then block 3 again.
    std::string manual = expected;
    auto* data = reinterpret_cast<CryptoPP::byte*>(&manual[0]);
    for (int k = 0; k < 4; ++k)
        key.enc->ProcessBlock(data + 8 * k);
    key.enc->ProcessBlock(data + 24);
    EXPECT_EQ(manual, body);

    ASSERT_TRUE(DecryptSaltedBlocks(key.dec.get(), body, true, true));
    // The four salt pairs are removed, which leaves the 20 text bytes followed by the four
    // checksum bytes.
    EXPECT_EQ(body, text + expected.substr(28, 4));
}

// Checks that every malformed body fails and is replaced by InvalidText or a takeover text, never
// by raw decrypted bytes.
TEST(SaltedBlocks, MalformedBodiesBecomeReplacementTexts)
{
    CryptoEnvironment env;
    for (const auto& c : ALL_CIPHERS) {
        KeyPair key = MakeKey(c.id);
        KeyPair other = MakeKey(c.id, 0x55);
        CountingRng rng;
        std::string message = "The quick brown fox jumps over.";
        std::string text = message + '\0';
        std::string good = text;
        ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, good, true));
        ASSERT_GE(good.size(), 3u * c.blockSize);

        const struct
        {
            const char* what;
            std::string body;
        } invalid[] = {
            {"empty", ""},
            {"one byte short", good.substr(0, good.size() - 1)},
            {"one byte more", good + 'x'},
            {"half a block", good.substr(0, c.blockSize / 2)},
            {"4 bytes", good.substr(0, 4)},
        };
        for (const auto& bad : invalid) {
            std::string body = bad.body;
            EXPECT_FALSE(DecryptSaltedBlocks(key.dec.get(), body, true, true)) << c.name << " " << bad.what;
            EXPECT_EQ(body, InvalidText()) << c.name << " " << bad.what;
        }

        // A changed byte in a block that holds only fill and checksum: the
        // checksum fails and the intact text is shown inside the takeover text.
        std::string shortMessage = std::string("Hello, world!").substr(0, c.blockSize - 3);
        std::string flipped = shortMessage + '\0';
        ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, flipped, true));
        ASSERT_EQ(flipped.size(), 2u * c.blockSize);
        // Flipping a bit in the last ciphertext byte garbles only the final block after
        // decryption. Block 0 stays readable, so its text appears in the takeover text.
        flipped[flipped.size() - 1] ^= 0x01;
        EXPECT_FALSE(DecryptSaltedBlocks(key.dec.get(), flipped, true, true)) << c.name;
        EXPECT_EQ(flipped, TakeoverText(shortMessage)) << c.name;

        // Another key of the same cipher: never accepted.
        std::string wrongKey = good;
        EXPECT_FALSE(DecryptSaltedBlocks(other.dec.get(), wrongKey, true, true)) << c.name;
        bool isInvalid = wrongKey == InvalidText();
        // A takeover text starts with TAKEOVER_PREFIX and ends with "]" and a NUL. A wrong key may
        // produce either this or InvalidText.
        bool isTakeover = wrongKey.compare(0, strlen(TAKEOVER_PREFIX), TAKEOVER_PREFIX) == 0 &&
                          wrongKey.size() >= 2 && wrongKey.substr(wrongKey.size() - 2) == std::string("]\0", 2);
        EXPECT_TRUE(isInvalid || isTakeover) << c.name;
    }
}

TEST(SaltedBlocks, TextWithoutNulIsInvalidWhenANulIsRequired)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    // Fill bytes that are never zero, so the kept bytes hold no NUL.
    CountingRng rng(1);
    std::string body(12, 'a');
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), rng, body, false));
    std::string copy = body;
    // The same body fails when a NUL is required and passes when it is not, which shows that the
    // fourth argument controls the NUL check.
    EXPECT_FALSE(DecryptSaltedBlocks(key.dec.get(), body, false, true));
    EXPECT_EQ(body, InvalidText());
    EXPECT_TRUE(DecryptSaltedBlocks(key.dec.get(), copy, false, false));
    EXPECT_EQ(copy.substr(0, 12), std::string(12, 'a'));
    EXPECT_EQ(copy.c_str()[copy.size()], '\0');
}

TEST(SaltedBlocks, ShortForgeryWithValidChecksumIsRejected)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    // 12 bytes, shorter than a block: it would skip decryption entirely; its
    // checksum and NUL are right, so only the length gives it away.
    std::string forged("\x01\x02HI!\0\x07", 7);
    forged += Crc32Le(forged, 7);
    forged.insert(7, 1, 'z');
    forged = forged.substr(0, 8) + Crc32Le(forged, 7);
    ASSERT_EQ(forged.size(), 12u);
    EXPECT_FALSE(DecryptSaltedBlocks(key.dec.get(), forged, true, true));
    EXPECT_EQ(forged, InvalidText());
}

// With a real random pool the salt differs between calls, so two encryptions of the same text give
// different bodies.
TEST(SaltedBlocks, SameTextTwiceGivesDifferentBodies)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_TWOFISH_128);
    std::unique_ptr<CryptoPP::RandomPool> pool = CreateRandomPool();
    ASSERT_NE(pool, nullptr);
    std::string a("same text", 10);
    std::string b = a;
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), *pool, a, true));
    ASSERT_TRUE(EncryptSaltedBlocks(key.enc.get(), *pool, b, true));
    EXPECT_NE(a, b);
}

TEST(SessionMessage, UsesTheConversationsKeyByNumber)
{
    CryptoEnvironment env;
    FakeConversation conversation;
    conversation.keys[0x1234] = MakeKey(SYMCIPHER_CAST_128, 3);
    std::string body("hi there", 9);
    ASSERT_TRUE(EncryptSessionMessage(&conversation, 0x1234, body, true));
    std::string copy = body;
    ASSERT_TRUE(DecryptSessionMessage(&conversation, 0x1234, body, true, true));
    // The body keeps its trailing bytes after decryption, so EXPECT_STREQ compares only up to the
    // text's NUL.
    EXPECT_STREQ(body.c_str(), "hi there");

    // An unknown key number reaches the formats as a null cipher.
    EXPECT_FALSE(DecryptSessionMessage(&conversation, 0x1235, copy, true, true));
    std::string text("x", 2);
    EXPECT_FALSE(EncryptSessionMessage(&conversation, 99, text, true));
    EXPECT_EQ(text, std::string("x", 2));
    conversation.pool.reset();
    EXPECT_FALSE(EncryptSessionMessage(&conversation, 0x1234, text, true));
    EXPECT_EQ(text, std::string("x", 2));
}

// Same-length encryption must keep the byte count for every length from 0 up, both with the pad
// encrypted and without it.
TEST(SameLength, RoundTripEveryCipherAndLength)
{
    for (const auto& c : ALL_CIPHERS) {
        KeyPair key = MakeKey(c.id, 7);
        for (unsigned length = 0; length <= 3 * c.blockSize + 1; ++length) {
            for (bool encryptPad : {true, false}) {
                std::string original = SampleBytes(length);
                std::string data = original;
                auto* p = reinterpret_cast<unsigned char*>(&data[0]);
                EncryptSameLength(key.enc.get(), p, length, encryptPad);
                if (length > 0) {
                    EXPECT_NE(data, original) << c.name << " " << length;
                }
                // When the pad was encrypted, decryption also needs the encryptor, because short
                // texts are XORed with an encrypted block rather than block-decrypted.
                DecryptSameLength(key.dec.get(), p, length, encryptPad ? key.enc.get() : nullptr);
                EXPECT_EQ(data, original) << c.name << " " << length << " " << encryptPad;
            }
        }
    }
}

TEST(SameLength, BlockChainAndTailLayout)
{
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    std::string original = SampleBytes(40);
    std::string data = original;
    EncryptSameLength(key.enc.get(), reinterpret_cast<unsigned char*>(&data[0]), 40, true);

    // Block 0 alone, block 1 chained, then bytes 24-39 once more.
    std::string manual = original;
    auto* m = reinterpret_cast<unsigned char*>(&manual[0]);
    key.enc->ProcessBlock(m);
    for (int i = 0; i < 16; ++i)
        m[16 + i] ^= m[i];
    key.enc->ProcessBlock(m + 16);
    key.enc->ProcessBlock(m + 24);
    EXPECT_EQ(data, manual);

    // Exactly one block: plain single-block encryption, no tail step.
    std::string block = original.substr(0, 16);
    std::string single = block;
    EncryptSameLength(key.enc.get(), reinterpret_cast<unsigned char*>(&block[0]), 16, true);
    key.enc->ProcessBlock(reinterpret_cast<unsigned char*>(&single[0]));
    EXPECT_EQ(block, single);

    // Five bytes: XOR with the encrypted block of sixteen 5s.
    std::string five = original.substr(0, 5);
    EncryptSameLength(key.enc.get(), reinterpret_cast<unsigned char*>(&five[0]), 5, true);
    unsigned char pad[16];
    memset(pad, 5, 16);
    key.enc->ProcessBlock(pad);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(static_cast<unsigned char>(five[i]), static_cast<unsigned char>(original[i] ^ pad[i]));

    // A null cipher in either direction leaves the bytes unchanged.
    EncryptSameLength(nullptr, reinterpret_cast<unsigned char*>(&five[0]), 5, true);
    DecryptSameLength(nullptr, reinterpret_cast<unsigned char*>(&five[0]), 5, nullptr);
    EXPECT_EQ(static_cast<unsigned char>(five[0]), static_cast<unsigned char>(original[0] ^ pad[0]));
}

TEST(AuthStateHash, VerifiesOnlyTheSameTextAndKey)
{
    CryptoEnvironment env;
    for (const auto& c : ALL_CIPHERS) {
        KeyPair key = MakeKey(c.id);
        KeyPair other = MakeKey(c.id, 1);
        std::string token = CreateAuthStateHash(key.enc.get(), "SessionEnd");
        // A token is a 25-byte record (4 random bytes, 20-byte SHA-1, NUL) salted without a
        // checksum and base64-encoded. That gives 2 AES blocks, which is 32 bytes and 43
        // characters, or 5 blocks of 8, which is 40 bytes and 54 characters.
        EXPECT_EQ(token.size(), c.blockSize == 16 ? 43u : 54u) << c.name;
        // Two tokens for the same text differ because of the random bytes and the salt.
        EXPECT_NE(token, CreateAuthStateHash(key.enc.get(), "SessionEnd"));
        EXPECT_TRUE(VerifyAuthStateHash(key.dec.get(), token, "SessionEnd")) << c.name;
        EXPECT_FALSE(VerifyAuthStateHash(key.dec.get(), token, "CryptoLevelDropped"));
        EXPECT_FALSE(VerifyAuthStateHash(other.dec.get(), token, "SessionEnd"));
        EXPECT_FALSE(VerifyAuthStateHash(key.dec.get(), "", "SessionEnd"));
        EXPECT_FALSE(VerifyAuthStateHash(key.dec.get(), token.substr(0, 20), "SessionEnd"));
        EXPECT_FALSE(VerifyAuthStateHash(nullptr, token, "SessionEnd"));
        EXPECT_FALSE(VerifyAuthStateHash(key.dec.get(), token, nullptr));
    }
    // A null cipher or a null text yields an empty token.
    EXPECT_EQ(CreateAuthStateHash(nullptr, "SessionEnd"), "");
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    EXPECT_EQ(CreateAuthStateHash(key.enc.get(), nullptr), "");
}

TEST(AuthStateHash, RecordLayout)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    std::string body = Base64Decode(CreateAuthStateHash(key.enc.get(), "Diffie-Hellman"));
    ASSERT_EQ(body.size(), 32u);
    ASSERT_TRUE(DecryptSaltedBlocks(key.dec.get(), body, false, true));
    ASSERT_GE(body.size(), 25u);
    CryptoPP::byte digest[20];
    CryptoPP::SHA1 sha;
    sha.Update(reinterpret_cast<const CryptoPP::byte*>(body.data()), 4);
    // The SHA-1 covers the four leading random bytes and then the text including its NUL: 14
    // characters + 1 = 15.
    sha.Update(reinterpret_cast<const CryptoPP::byte*>("Diffie-Hellman"), 15);
    sha.Final(digest);
    EXPECT_EQ(body.substr(4, 20), std::string(reinterpret_cast<char*>(digest), 20));
    EXPECT_EQ(body[24], '\0');
}

TEST(AuthStateHash, LogsEachOutcome)
{
    // Constructed with true, and the test expects each verify to write exactly the listed lines to
    // stdout.
    CryptoEnvironment env(true);
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    std::string token = CreateAuthStateHash(key.enc.get(), "SessionEnd");
    const struct
    {
        const char* text;
        std::string token;
        const char* log;
    } cases[] = {
        {"SessionEnd", token,
         "VerifyAuthStateHash() - Decoding Hash Code: Uncrypted\nVerifyAuthStateHash() - Checking Text/Hash: Accepted\n"},
        {"Other", token,
         "VerifyAuthStateHash() - Decoding Hash Code: Uncrypted\nVerifyAuthStateHash() - Checking Text/Hash: Error\n"},
        {"SessionEnd", "", "VerifyAuthStateHash() - Decoding Hash Code: Error\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        VerifyAuthStateHash(key.dec.get(), c.token, c.text);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, c.log);
    }
}

TEST(RandomSource, DrawsFreshValues)
{
    // Two draws are expected to differ. This holds with overwhelming probability, not with
    // certainty.
    EXPECT_NE(GenerateRandom64(), GenerateRandom64());
    unsigned char a[16] = {};
    unsigned char b[16] = {};
    EXPECT_TRUE(GenerateRandomBytes(a, 16));
    EXPECT_TRUE(GenerateRandomBytes(b, 16));
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_NE(CreateSeededRandomPool(), nullptr);
}

TEST(RandomSource, UnreadableDeviceIsLoggedNotThrown)
{
    CryptoEnvironment env;
    KeyPair key = MakeKey(SYMCIPHER_AES_128);
    // From here on, every seeding throws until the reader is cleared.
    stSetSeedReader(ThrowingSeedReader);
    testing::internal::CaptureStdout();
    std::unique_ptr<CryptoPP::RandomPool> pool;
    std::unique_ptr<CryptoPP::RandomPool> seeded;
    std::string token;
    uint64_t value = 1;
    // Each call must catch the failure itself: pools come back null, the token empty and the
    // 64-bit value 0, while the Crypto++ message is printed.
    EXPECT_NO_THROW({
        pool = CreateRandomPool();
        seeded = CreateSeededRandomPool();
        token = CreateAuthStateHash(key.enc.get(), "SessionEnd");
        value = GenerateRandom64();
    });
    std::string log = testing::internal::GetCapturedStdout();
    // The reader is cleared before any check, so the final CreateRandomPool and later tests seed
    // normally.
    stSetSeedReader(nullptr);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(seeded, nullptr);
    EXPECT_EQ(token, "");
    EXPECT_EQ(value, 0u);
    EXPECT_NE(log.find("CryptoPP Exception : "), std::string::npos) << log;
    EXPECT_NE(log.find("random device unreadable"), std::string::npos) << log;
    EXPECT_NE(CreateRandomPool(), nullptr);
}

TEST(PublicKey, RsaEncryptionAndSignature)
{
    CryptoEnvironment env;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.GenerateRandomWithKeySize(rng, 1024);
    CryptoPP::RSA::PublicKey publicKey(privateKey);

    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(publicKey);
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(privateKey);
    std::string secret("key\0\xff bytes", 11);
    std::string token = PublicKeyEncrypt(encryptor, secret);
    ASSERT_FALSE(token.empty());
    // The token contains no '=' padding, which matches the unpadded base64 used elsewhere in these
    // tools.
    EXPECT_EQ(token.find('='), std::string::npos);
    std::string restored;
    ASSERT_TRUE(PublicKeyDecrypt(decryptor, token, restored));
    EXPECT_EQ(restored, secret);
    std::string damaged = token;
    // Changing one character of the token breaks the OAEP decoding, so the decrypt call returns
    // false.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(PublicKeyDecrypt(decryptor, damaged, restored));
    EXPECT_FALSE(PublicKeyDecrypt(decryptor, "", restored));
    // 500 bytes exceed what a 1024-bit OAEP-SHA key can encrypt, so the helper returns an empty
    // string instead of throwing.
    EXPECT_EQ(PublicKeyEncrypt(encryptor, std::string(500, 'x')), "");  // too long for the key

    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(privateKey);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey);
    std::string signature = PublicKeySign(signer, "a text");
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(PublicKeyVerify(verifier, "a text", signature));
    EXPECT_FALSE(PublicKeyVerify(verifier, "a texT", signature));
    // A truncated or empty signature fails verification, just as a changed message does.
    EXPECT_FALSE(PublicKeyVerify(verifier, "a text", signature.substr(0, 40)));
    EXPECT_FALSE(PublicKeyVerify(verifier, "a text", ""));
}
