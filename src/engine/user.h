// One participant of a conversation: the peer of a one-to-one conversation or
// one member of a group. The conversation files participants by name, sets
// their crypto level and asks whether their side runs the system ("Via").
#ifndef VORN_ENGINE_USER_H
#define VORN_ENGINE_USER_H

#include <string>

#include "tools/timeout.h"

// How well a conversation, a participant or a key is protected.
enum CryptoLevel
{
    CRYPTO_LEVEL_UNSET = -1,    // a participant whose level was never set
    CRYPTO_LEVEL_PENDING = 0,   // peer known, no answer from its side yet
    CRYPTO_LEVEL_NONE = 1,      // unencrypted ("None")
    CRYPTO_LEVEL_DH = 2,        // a Diffie-Hellman key
    CRYPTO_LEVEL_RSA = 3        // texts, prefixes and colours only; no negotiator has it
};

// A participant's answer timeout: a peer that has not shown its level within
// this time is announced as unencrypted.
constexpr int USER_ANSWER_TIMEOUT = 12;

class seUser
{
public:
    // Empty texts, timer not armed.
    seUser();
    // The answer timer starts now.
    seUser(const std::string& name, const std::string& text);
    seUser(const seUser& other);
    seUser& operator=(const seUser& other) = default;
    // Reports the participant's end on standard output.
    virtual ~seUser();

    const std::string& GetName() const { return name; }
    const std::string& GetAuxText() const { return auxText; }

    void SetVia(const std::string& text)
    {
        via = text;
        viaSeen = true;
    }
    const std::string& GetVia() const { return via; }
    bool HasVia() const { return viaSeen; }

    int GetValue() const { return value; }
    void SetValue(int v) { value = v; }

    int GetLevel() const { return level; }
    void SetLevel(int l) { level = l; }

    int GetAuxNumber() const { return auxNumber; }
    void SetAuxNumber(int n) { auxNumber = n; }
    bool GetAuxFlag() const { return auxFlag; }
    void SetAuxFlag() { auxFlag = true; }
    int GetAuxId() const { return auxId; }
    void SetAuxId(int id) { auxId = id; }

    // The answer timeout has run out. It is never restarted.
    bool IsTimedOut() const { return timer.IsExpired(); }

private:
    std::string name;
    std::string auxText;
    int auxNumber = 0;
    std::string via;
    bool viaSeen = false;
    bool auxFlag = false;
    int auxId = -1;
    int value = 0;
    int level = CRYPTO_LEVEL_UNSET;
    stTimeout timer;
};

#endif
