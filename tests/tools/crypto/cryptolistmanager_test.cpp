/*
 * Tests the list-manager behaviour shared by the symmetric cipher registry and the key-negotiator
 * registry. It covers the offered name list, lookups by id and by name, availability, positions,
 * and the choice of one entry from a peer's semicolon-separated list. The choice scores each match
 * as k*k + i*i + 1, where k is the token's place in the peer list and i is the entry's place in
 * the preference order. The lowest score wins, ties go to the larger id, and a list with no
 * available match gives the registry's default id. Each registry owns its own entries, so tests
 * build them freely and share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/asymnegotiator/asymnegotiator.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/cryptolistmanager.h"
#include "tools/crypto/symcipher.h"

namespace {

// Entry whose availability the test fixes: IsAvailable ignores both string arguments and returns
// the flag, so one table can mix available and unavailable entries.
class TestEntry : public stCryptoListManagerEntry
{
public:
    TestEntry(const char* name, int id, bool available) : stCryptoListManagerEntry(name, id), available(available) {}
    bool IsAvailable(const char*, const char*) override { return available; }
    bool available;
};

// One peer list and the id that ChooseFromList must return for it.
struct ChooseCase
{
    const char* peerList;
    int expected;
};

}  // namespace

// Both registries list their available entries in preference order. Each name is followed by "; "
// except the last, which ends in ";".
TEST(CryptoListManager, OfferListsFollowPreferenceOrder)
{
    stSymCipherListManager ciphers;
    stAsymCipherListManager negotiators;
    EXPECT_EQ(ciphers.BuildNameList(nullptr, nullptr), "AES-128; 3DES-128; CAST-128; Twofish-128;");
    EXPECT_EQ(negotiators.BuildNameList("alice", "MSN"), "Diffie-Hellman; None;");
}

TEST(CryptoListManager, UnavailableEntriesAreLeftOutAndKeepTheirSeparator)
{
    stCryptoListManager list;
    stCryptoListEntryTable table;
    table.emplace_back(new TestEntry("Low", 5, false));
    table.emplace_back(new TestEntry("High", 50, true));
    table.emplace_back(new TestEntry("Mid", 20, true));
    list.SetList(std::move(table), 5, 0);

    // The last position (Low) is skipped: the list ends in "; ".
    EXPECT_EQ(list.BuildNameList(nullptr, nullptr), "High; Mid; ");
    // Name lookup ignores case and still finds the unavailable Low; availability only affects
    // IsSupported, BuildNameList and ChooseFromList.
    EXPECT_EQ(list.GetIdByName("low"), 5);
    EXPECT_FALSE(list.IsSupported("Low", nullptr, nullptr));
    // IsSupported trims white space and reads only the first token, so " mid ; x" is tested as
    // "Mid".
    EXPECT_TRUE(list.IsSupported(" mid ; x", nullptr, nullptr));
    // An unavailable entry is never chosen, even when it is the only match.
    EXPECT_EQ(list.ChooseFromList("Low;", nullptr, nullptr), 5);  // the default id
    // Mid is the only available match, so its id 20 is returned.
    EXPECT_EQ(list.ChooseFromList("Low; Mid;", nullptr, nullptr), 20);
}

TEST(CryptoListManager, ChoosesFromPeerLists)
{
    stSymCipherListManager ciphers;
    stAsymCipherListManager negotiators;
    // Preference order is AES-128 (i=0), 3DES-128 (1), CAST-128 (2), Twofish-128 (3). For example,
    // Twofish-128 at k=0 scores 0+9+1 = 10, and AES-128 at k=1 scores 1+0+1 = 2.
    const ChooseCase cipherCases[] = {
        {"Twofish-128; AES-128;", SYMCIPHER_AES_128},  // scores 10 and 2
        {"CAST-128", SYMCIPHER_CAST_128},              // no final ";"
        {"  \t\r\n ", SYMCIPHER_TWOFISH_128},           // white space only: default
        {"", SYMCIPHER_TWOFISH_128},
        {"Blowfish; RC4;", SYMCIPHER_TWOFISH_128},      // nothing known: default
        {"3des-128;aes-128", SYMCIPHER_AES_128},        // both score 2: the larger id
        {"Twofish-128; x; CAST-128", SYMCIPHER_CAST_128},  // 10 against 4 + 4 + 1
    };
    // The peer list is streamed with a failure so that the failing case is named.
    for (const auto& c : cipherCases)
        EXPECT_EQ(ciphers.ChooseFromList(c.peerList, nullptr, nullptr), c.expected) << c.peerList;

    // Negotiator order is Diffie-Hellman (i=0), then None (i=1). "None; Diffie-Hellman;" gives
    // None 0+1+1 = 2 and Diffie-Hellman 1+0+1 = 2, and the tie goes to Diffie-Hellman.
    const ChooseCase negotiatorCases[] = {
        {"None; Diffie-Hellman;", ASYMNEGOTIATOR_DH},  // equal scores: larger id
        {"none; diffie-hellman", ASYMNEGOTIATOR_DH},
        {"Diffie-Hellman;;None;", ASYMNEGOTIATOR_DH},  // empty token counts: None scores 6
        {"None;", ASYMNEGOTIATOR_NONE},
        {"RSA;", ASYMNEGOTIATOR_NONE},
    };
    // Lower-case names and a missing final ";" still match; an unknown name such as "RSA" gives
    // the default, None.
    for (const auto& c : negotiatorCases)
        EXPECT_EQ(negotiators.ChooseFromList(c.peerList, "bob", "AIM"), c.expected) << c.peerList;
}

// A later duplicate token must not overwrite a name's first score. If the A at k=3 counted (9+1+1
// = 11), B's 5 would win; instead A keeps 2 and id 10 is returned.
TEST(CryptoListManager, RepeatedNameKeepsItsFirstScore)
{
    stCryptoListManager list;
    stCryptoListEntryTable table;
    table.emplace_back(new TestEntry("A", 10, true));
    table.emplace_back(new TestEntry("B", 20, true));
    list.SetList(std::move(table), 10, 0);
    // Order: B (i=0), A (i=1). "A" at k=0 scores 0+1+1 = 2, "B" at k=2 scores 4+0+1 = 5,
    // and the later "A" (k=3) must not overwrite A's score.
    EXPECT_EQ(list.ChooseFromList("A; x; B; A;", nullptr, nullptr), 10);
}

TEST(CryptoListManager, HugePeerListDoesNotOverflowScores)
{
    stAsymCipherListManager negotiators;
    // Token 65536 squared is 2^32: a 32-bit score would wrap to 1 and beat
    // the score 2 of "None" at token 0.
    std::string list = "None;";
    // After "None;", 65535 empty tokens put Diffie-Hellman at k=65536. Its score is then
    // 65536*65536 + 0 + 1 = 4294967297, which must stay above None's 2.
    list.append(65535, ';');
    list += "Diffie-Hellman;";
    EXPECT_EQ(negotiators.ChooseFromList(list, nullptr, nullptr), ASYMNEGOTIATOR_NONE);
    // Here 200000 empty tokens come before the only match, so its score is far past 32 bits, yet
    // as the sole match Diffie-Hellman is still chosen.
    std::string longList(200000, ';');
    EXPECT_EQ(negotiators.ChooseFromList(longList + "Diffie-Hellman", nullptr, nullptr), ASYMNEGOTIATOR_DH);
}

TEST(CryptoListManager, LookupsByIdAndName)
{
    stSymCipherListManager ciphers;
    stAsymCipherListManager negotiators;
    // Name lookup is case-insensitive, trims white space and stops at the first ";". It needs the
    // whole name: the prefix "Diffie" gives the default id.
    EXPECT_EQ(negotiators.GetIdByName("diffie-hellman"), ASYMNEGOTIATOR_DH);
    EXPECT_EQ(negotiators.GetIdByName(" Diffie-Hellman ; None"), ASYMNEGOTIATOR_DH);
    EXPECT_EQ(negotiators.GetIdByName("Diffie"), ASYMNEGOTIATOR_NONE);
    // Id -1 is not registered, so GetNameById gives the default entry's name.
    EXPECT_EQ(negotiators.GetNameById(-1), "None");
    EXPECT_EQ(ciphers.GetNameById(-1), "Twofish-128");
    EXPECT_EQ(ciphers.GetNameById(SYMCIPHER_3DES_128), "3DES-128");
    EXPECT_EQ(ciphers.GetIdByName("aes-128;"), SYMCIPHER_AES_128);
    EXPECT_FALSE(ciphers.IsSupported("AES-256", nullptr, nullptr));
}

TEST(CryptoListManager, PositionsCanDisableEntries)
{
    stSymCipherListManager ciphers;
    ASSERT_EQ(ciphers.GetCount(), 4);
    // GetPosition maps an entry index to its place in the preference order; an index past the
    // table, such as 9, gives the count 4.
    EXPECT_EQ(ciphers.GetPosition(1), 0);  // AES-128 (index 1) is preferred
    EXPECT_EQ(ciphers.GetPosition(9), 4);
    ciphers.SetPosition(0, 7);             // out of range: disabled
    // After SetPosition(0, 7), AES-128 drops out of both the offered list and the choice, so a
    // peer list holding only AES-128 falls back to Twofish-128.
    EXPECT_EQ(ciphers.BuildNameList(nullptr, nullptr), "3DES-128; CAST-128; Twofish-128;");
    EXPECT_EQ(ciphers.ChooseFromList("AES-128;", nullptr, nullptr), SYMCIPHER_TWOFISH_128);
    // Indexes outside 0..count-1 give a null entry.
    EXPECT_EQ(ciphers.GetEntryByIndex(-1), nullptr);
    EXPECT_EQ(ciphers.GetEntryByIndex(4), nullptr);
}

TEST(CryptoListManager, EntriesBelongToEachRegistry)
{
    auto* first = new stSymCipherListManager;
    stSymCipherListManager second;
    delete first;
    // The second registry's entries survive the first one's destruction.
    EXPECT_EQ(second.BuildNameList(nullptr, nullptr), "AES-128; 3DES-128; CAST-128; Twofish-128;");
    EXPECT_EQ(second.GetKeyLength(SYMCIPHER_AES_128), 16);

    // After Clear the table is empty, but the default id remains. Lookups give null or an empty
    // name, the offered list is empty, ChooseFromList still returns Twofish-128's id, and
    // CreateCipher returns null.
    second.Clear();
    EXPECT_EQ(second.GetEntryById(SYMCIPHER_AES_128), nullptr);
    EXPECT_EQ(second.GetNameById(-1), "");
    EXPECT_EQ(second.BuildNameList(nullptr, nullptr), "");
    EXPECT_EQ(second.ChooseFromList("AES-128;", nullptr, nullptr), SYMCIPHER_TWOFISH_128);
    unsigned char key[16] = {};
    EXPECT_EQ(second.CreateCipher(SYMCIPHER_AES_128, true, key, 0), nullptr);
}

TEST(AsymCipherListManager, CreatesNegotiatorsById)
{
    stAsymCipherListManager negotiators;
    // The caller owns the returned negotiator, and the unique_ptr deletes it.
    std::unique_ptr<seAbstractAsymNegotiator> dh(
        negotiators.CreateNegotiator(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice", "MSN"));
    ASSERT_NE(dh, nullptr);
    EXPECT_STREQ(dh->GetName(), "Diffie-Hellman");
    // Diffie-Hellman reports level 2 and keeps the symmetric cipher id it was given.
    EXPECT_EQ(dh->GetLevel(), 2);
    EXPECT_EQ(dh->GetSymCipherId(), SYMCIPHER_AES_128);

    // Ids 0, -1 and 7 name no negotiator. Each gives None, which reports level 1, cipher id -1 and
    // key length 0, whatever cipher was requested.
    for (int id : {0, -1, 7}) {
        std::unique_ptr<seAbstractAsymNegotiator> none(
            negotiators.CreateNegotiator(id, SYMCIPHER_AES_128, nullptr, nullptr));
        ASSERT_NE(none, nullptr);
        EXPECT_STREQ(none->GetName(), "None");
        EXPECT_EQ(none->GetLevel(), 1);
        EXPECT_EQ(none->GetSymCipherId(), -1);
        EXPECT_EQ(none->GetKeyLength(), 0);
    }
}
