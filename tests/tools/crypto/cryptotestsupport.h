// Shared fixtures of the crypto and negotiator tests.
#ifndef VORN_TESTS_TOOLS_CRYPTO_CRYPTOTESTSUPPORT_H
#define VORN_TESTS_TOOLS_CRYPTO_CRYPTOTESTSUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <cryptopp/cryptlib.h>

#include "tools/config.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/symcipher.h"

namespace cryptotest {

const char INVALID_TEXT[] = "[invalid text]";
const char TAKEOVER_PREFIX[] = "[takeover: ";
const char TAKEOVER_SUFFIX[] = "]";

// Installs a configuration with known replacement texts and the two process-wide
// registries for the lifetime of the object, restoring what was there before.
// Error lines go to standard output, debug lines only when asked for.
class CryptoEnvironment
{
public:
    explicit CryptoEnvironment(bool debugLog = false)
        : savedConfig(g_config), savedSym(g_symCipherListManager), savedAsym(g_asymCipherListManager)
    {
        std::string logs = "<logs><error><console></console></error>";
        if (debugLog)
            logs += "<debug><console></console></debug>";
        logs += "</logs>";
        std::string xml = "<vorn-config>" + logs + "<messages><invalid>" + INVALID_TEXT +
                          "</invalid><takeover>" + TAKEOVER_PREFIX + "${message}" + TAKEOVER_SUFFIX +
                          "</takeover></messages></vorn-config>";
        char path[] = "/tmp/vorn_crypto_conf_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
        close(fd);
        config.reset(new stVornConfig);
        EXPECT_TRUE(config->Load(path));
        unlink(path);
        g_config = config.get();
        g_symCipherListManager = &ciphers;
        g_asymCipherListManager = &negotiators;
    }
    ~CryptoEnvironment()
    {
        g_asymCipherListManager = savedAsym;
        g_symCipherListManager = savedSym;
        config.reset();
        g_config = savedConfig;
    }

    stSymCipherListManager ciphers;
    stAsymCipherListManager negotiators;

private:
    std::unique_ptr<stVornConfig> config;
    stVornConfig* savedConfig;
    stSymCipherListManager* savedSym;
    stAsymCipherListManager* savedAsym;
};

// The replacement text for a failed checksum over message.
inline std::string TakeoverText(const std::string& message)
{
    return std::string(TAKEOVER_PREFIX) + message + TAKEOVER_SUFFIX + std::string(1, '\0');
}

inline std::string InvalidText()
{
    return std::string(INVALID_TEXT) + std::string(1, '\0');
}

// A generator whose output is known: bytes start, start + 1, ... (mod 256).
class CountingRng : public CryptoPP::RandomNumberGenerator
{
public:
    explicit CountingRng(unsigned char start = 0xA0) : next(start) {}
    void GenerateBlock(CryptoPP::byte* output, size_t size) override
    {
        for (size_t i = 0; i < size; ++i)
            output[i] = next++;
    }
    unsigned char next;
};

struct CipherCase
{
    const char* name;
    int id;
    unsigned blockSize;
};

const CipherCase ALL_CIPHERS[] = {
    {"AES-128", SYMCIPHER_AES_128, 16},
    {"3DES-128", SYMCIPHER_3DES_128, 8},
    {"CAST-128", SYMCIPHER_CAST_128, 8},
    {"Twofish-128", SYMCIPHER_TWOFISH_128, 16},
};

// Key bytes start, start + 1, ...
inline void FillKey(unsigned char* key, unsigned char start = 0)
{
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(start + i);
}

}  // namespace cryptotest

#endif
