/*
 * Checks the symmetric cipher registry against fixed one-block known answers, its fallback for
 * unknown ids, its handling of bad keys and its cloning of keyed ciphers. Each cipher comes from
 * CreateCipher with a direction flag, a 16-byte key from FillKey and key length 0, and the caller
 * owns it through a unique_ptr. Only the bad-key test needs CryptoEnvironment, so that the
 * registry's error line can be read from standard output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tools/crypto/symcipher.h"
#include "tools/text.h"

#include "tools/crypto/cryptotestsupport.h"

using namespace cryptotest;

namespace {

// Writes lower-case hex, two digits per byte with the high nibble first: byte 0x0a gives "0a".
std::string Hex(const unsigned char* data, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

TEST(SymCipherListManager, KnownAnswersAndInverse)
{
    // Key 00 01 .. 0f, plaintext 00 01 .. (one block).
    const struct
    {
        int id;
        unsigned blockSize;
        const char* cipherText;
    } cases[] = {
        {SYMCIPHER_AES_128, 16, "0a940bb5416ef045f1c39458c653ea5a"},
        {SYMCIPHER_3DES_128, 8, "df0b6c9c31cd0ce4"},
        {SYMCIPHER_CAST_128, 8, "20b42d77a79ebae5"},
        {SYMCIPHER_TWOFISH_128, 16, "9fb63337151be9c71306d159ea7afaa4"},
    };
    stSymCipherListManager ciphers;
    unsigned char key[16];
    FillKey(key);
    // Each cipher encrypts one block of bytes 0, 1, 2, ... in place, and the result must match its
    // known answer. A second instance with the same key, set to decrypt, must then restore the
    // input.
    for (const auto& c : cases) {
        std::unique_ptr<CryptoPP::BlockCipher> enc(ciphers.CreateCipher(c.id, true, key, 0));
        std::unique_ptr<CryptoPP::BlockCipher> dec(ciphers.CreateCipher(c.id, false, key, 0));
        ASSERT_TRUE(enc && dec) << c.id;
        EXPECT_EQ(enc->BlockSize(), c.blockSize);
        EXPECT_EQ(ciphers.GetKeyLength(c.id), 16);
        // Sixteen bytes fit the largest block size; only blockSize of them are used.
        unsigned char block[16];
        for (unsigned i = 0; i < c.blockSize; ++i)
            block[i] = static_cast<unsigned char>(i);
        enc->ProcessBlock(block);
        EXPECT_EQ(Hex(block, c.blockSize), c.cipherText) << c.id;
        dec->ProcessBlock(block);
        for (unsigned i = 0; i < c.blockSize; ++i)
            EXPECT_EQ(block[i], i);
    }
}

TEST(SymCipherListManager, UnregisteredIdsAreServedByTwofish)
{
    stSymCipherListManager ciphers;
    unsigned char key[16];
    FillKey(key);
    std::unique_ptr<CryptoPP::BlockCipher> twofish(ciphers.CreateCipher(SYMCIPHER_TWOFISH_128, true, key, 0));
    // Ids -1, 0 and 12345 are not registered, yet each gives a cipher whose output on the same
    // block matches Twofish-128, and each reports key length 16.
    for (int id : {-1, 0, 12345}) {
        std::unique_ptr<CryptoPP::BlockCipher> cipher(ciphers.CreateCipher(id, true, key, 0));
        ASSERT_NE(cipher, nullptr);
        unsigned char a[16] = {1, 2, 3};
        unsigned char b[16] = {1, 2, 3};
        cipher->ProcessBlock(a);
        twofish->ProcessBlock(b);
        EXPECT_EQ(memcmp(a, b, 16), 0) << id;
        EXPECT_EQ(ciphers.GetKeyLength(id), 16);
    }
}

TEST(SymCipherListManager, RejectedKeyLengthGivesNullAndLogs)
{
    CryptoEnvironment env;
    unsigned char key[64] = {};
    testing::internal::CaptureStdout();
    // Key length 33 makes CAST-128 keying throw; the CryptoPP exception is caught, logged as an
    // error line and turned into a null result.
    CryptoPP::BlockCipher* cipher = env.ciphers.CreateCipher(SYMCIPHER_CAST_128, true, key, 33);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cipher, nullptr);
    EXPECT_NE(log.find("CryptoPP::Exception caught: \n"), std::string::npos) << log;
    // The registry keeps working.
    std::unique_ptr<CryptoPP::BlockCipher> ok(env.ciphers.CreateCipher(SYMCIPHER_CAST_128, true, key, 0));
    EXPECT_NE(ok, nullptr);
    // A null key also gives null.
    EXPECT_EQ(env.ciphers.CreateCipher(SYMCIPHER_AES_128, true, nullptr, 0), nullptr);
}

TEST(SymCipherListManager, CloneCopiesTheKeySchedule)
{
    stSymCipherListManager ciphers;
    unsigned char key[16];
    FillKey(key, 0x40);
    std::unique_ptr<CryptoPP::BlockCipher> enc(ciphers.CreateCipher(SYMCIPHER_AES_128, true, key, 0));
    // CloneCipher builds a new cipher of the given id and direction from an existing keyed one, so
    // both must encrypt the same block alike.
    std::unique_ptr<CryptoPP::BlockCipher> copy(ciphers.CloneCipher(SYMCIPHER_AES_128, true, enc.get()));
    ASSERT_NE(copy, nullptr);
    unsigned char a[16] = {9};
    unsigned char b[16] = {9};
    enc->ProcessBlock(a);
    copy->ProcessBlock(b);
    EXPECT_EQ(memcmp(a, b, 16), 0);

    EXPECT_EQ(ciphers.CloneCipher(SYMCIPHER_AES_128, true, nullptr), nullptr);
    // A source of another cipher or direction is refused, not misread.
    EXPECT_EQ(ciphers.CloneCipher(SYMCIPHER_AES_128, false, enc.get()), nullptr);
    EXPECT_EQ(ciphers.CloneCipher(SYMCIPHER_CAST_128, true, enc.get()), nullptr);
}
