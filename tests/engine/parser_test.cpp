/*
 * Drives seParser through a two-sided test conversation in which alice is the local user and bob
 * the peer. Outgoing texts gain banners and, under an installed key, are encrypted and given
 * KeyNum and Via headers. The senders write each control message to the server as one header
 * block. Incoming control messages and texts set the peer's crypto level, the negotiator and the
 * chosen algorithm ids. Most table tests build a fresh Side per case, so keys, levels and
 * first-banner state from one case cannot reach the next.
 */
#include <gtest/gtest.h>

#include "convnet.h"
#include "engine/nickconverter.h"
#include "tools/crypto/crypto.h"
#include "tools/databuffer.h"
#include "tools/mime.h"
#include "tools/text.h"

namespace
{

using convnet::Line;
using convnet::Side;
using testnet::LineMessage;

// Via value expected in the header blocks this engine writes; the outgoing banner's ${version}
// also expands to it.
const std::string VIA = "VornServer for Linux 2.2.1.0";
// HEAD and TAIL frame every control message the senders write. An expected header block is HEAD,
// the message's own lines, then TAIL, compared as one whole string in that order.
const std::string HEAD = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";
const std::string TAIL = "Via: " + VIA + "\r\n\r\n";
// Number of every key the tests install; KeyNum headers carry it in the form UInt64ToHex gives.
const uint64_t KEY = 0x0123456789abcdefull;

// A session whose converter hands prefixes out in UTF-8 (as MSN's does) and
// that counts the owner callbacks of prefix changes.
class PrefixSession : public testnet::Session
{
public:
    PrefixSession() : testnet::Session(nullptr, nullptr) {}
    seNickConverter* CreateNickConverter() override { return new seNickConverter(TEXT_FORMAT_UTF8); }
    // Records the user of each prefix-change callback so a test can count them; a repeated,
    // unchanged prefix must add nothing.
    void OnUserNameChanged(const std::string& user) override { changed.push_back(user); }
    std::vector<std::string> changed;
};

class ParserTest : public testing::Test
{
protected:
    // Both accessors dereference what the fixture's side hands out, so they assume its data and
    // parser exist.
    seSessionData& c() { return *side.data(); }
    seParser& p() { return *side.parser(); }

    // The text a message carries after the incoming step.
    RelayFlags Incoming(const std::string& headers, const std::string& text, std::string* out = nullptr)
    {
        // The message is destroyed when the helper returns, so the rewritten text is copied out
        // first. ProcessIncoming changes it in place, adding banners or putting the decrypted text
        // or a replacement text there.
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", headers, text));
        RelayFlags f = p().ProcessIncoming(m.get());
        if (out != nullptr)
            *out = m->text;
        return f;
    }

    // An encrypted text as the peer's side would send it.
    std::string Encrypted(const std::string& text, bool withCrc = true)
    {
        // The NUL ends the text inside the padded plaintext; readers take the text up to it, as
        // the c_str comparison in the banner test does.
        std::string buffer = text + std::string(1, '\0');
        // Encrypts in place with KEY's encryptor and salt from the session's random pool. Passing
        // withCrc as false leaves the checksum out, which the 'checksum wrong' case relies on.
        EncryptSaltedBlocks(c().GetEncryptor(KEY), *c().GetRandomPool(), buffer, withCrc);
        // Base64 lets the binary ciphertext travel as message text.
        return Base64Encode(buffer);
    }
    // Header block as a keyed peer sends it: KeyNum, then Via, then the blank line that ends the
    // block.
    std::string KeyedHeaders() { return "KeyNum: " + UInt64ToHex(KEY) + "\r\nVia: " + VIA + "\r\n\r\n"; }

    // Declared before side, so the clock, registries and configuration exist when the Side is
    // built and are undone only after it is destroyed.
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    // The first string holds the incoming banners and replacement texts, the second the peer
    // prefixes, and the third sets allowunderlayervornflow to no. ${message} marks where the
    // carried text goes, and the \xe9 bytes show whether a template was converted to the client's
    // format.
    convnet::ScopedConfig config{
        "<banner_in>in:${message}</banner_in><first_banner_in>first:${message}</first_banner_in>"
        "<takeover>[takeover] ${message}</takeover><invalid>[invalid]</invalid>"
        "<unknowncipher>[no cipher]</unknowncipher><unknownkey>[no key \xe9]</unknownkey>"
        "<unreadable>[unreadable \xe9] ${message}</unreadable>",
        "<dh>[dh] </dh><novorn>[plain] </novorn><takeover>[?] </takeover>",
        "<allowunderlayervornflow>no</allowunderlayervornflow>"};
    // Local user alice talking to peer bob; every message in these tests comes from or goes to
    // bob.
    Side side{"alice", "bob"};
};

// --- Outgoing ------------------------------------------------------------------

TEST_F(ParserTest, OutgoingBannersTellTheStatusAndTheFirstOneIsUsedOnce)
{
    // Adds outgoing banners for this test only. Placeholders are filled in the template before the
    // message is inserted, so the message's own ${status} stays literal.
    convnet::ScopedConfig banners(
        "<banner_out>${status} ${message}</banner_out><first_banner_out>&lt;${version}&gt;${message}"
        "</first_banner_out>");
    // The configuration's dialect knows no entities: "&lt;" stays as it is.
    // A message without a text gains none, and the first banner waits.
    std::unique_ptr<LineMessage> empty(LineMessage::Text("bob", "", ""));
    // An empty text returns 0, stays empty and gains no headers; the first banner is still pending
    // afterwards.
    EXPECT_EQ(p().ProcessOutgoing(empty.get()), 0);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->headers, "");

    std::unique_ptr<LineMessage> first(LineMessage::Text("bob", "", "hi ${status}"));
    p().ProcessOutgoing(first.get());
    // Worked: the first banner expands ${version} to VIA and ${status} to Unencrypted, giving
    // '&lt;' + VIA + '&gt;Unencrypted hi ${status}'.
    EXPECT_EQ(first->text, "&lt;" + VIA + "&gt;Unencrypted hi ${status}");
    // An empty header block on a sent text is closed with its terminating blank line.
    EXPECT_EQ(first->headers, "\r\n\r\n");

    std::unique_ptr<LineMessage> second(LineMessage::Text("bob", "", "hi"));
    p().ProcessOutgoing(second.get());
    // The first banner was used once, so later texts take banner_out only.
    EXPECT_EQ(second->text, "Unencrypted hi");

    // With a key the banner says so, inside the encrypted text.
    convnet::InstallKey(c(), KEY);
    std::unique_ptr<LineMessage> third(LineMessage::Text("bob", "A: 1\r\n\r\n", "hi"));
    p().ProcessOutgoing(third.get());
    // KeyNum and Via are inserted after the existing header line and before the blank line that
    // ends the block.
    EXPECT_EQ(third->headers, "A: 1\r\nKeyNum: " + UInt64ToHex(KEY) + "\r\nVia: " + VIA + "\r\n\r\n");
    std::string bytes = Base64Decode(third->text);
    ASSERT_TRUE(DecryptSaltedBlocks(c().GetDecryptor(KEY), bytes, true, true));
    // c_str stops at the NUL written after the text, dropping the padding; the banner now reports
    // Encrypted.
    EXPECT_EQ(std::string(bytes.c_str()), "Encrypted hi");
}

TEST_F(ParserTest, OutgoingTextsLeaveUnchangedWithoutAKeyAndNeverInPlainWithOne)
{
    struct Case
    {
        const char* what;
        bool key;              // a key is filed
        uint64_t current;      // the current key number
        std::string headers;
        std::string text;
        size_t maxText;        // texts this long or longer are refused
        RelayFlags flags;
        const char* logged;    // the reason in the error line, when withheld
    };
    // npos as the limit means a text of any length fits.
    const size_t any = std::string::npos;
    // Whatever follows the first NUL would be lost after encryption, so such texts are withheld
    // instead of cut short.
    const std::string nul = "it holds a NUL, after which an encrypted text carries nothing";
    // Without a key every text passes unchanged, even with a NUL or an unterminated header block.
    // With a key, each problem drops the message and logs one 'not forwarded' line naming the
    // reason. The empty text needs no encryption and passes even with a key.
    const Case cases[] = {
        {"no key", false, 0, "", "hi", any, 0, nullptr},
        {"no key, text with a NUL", false, 0, "", std::string("a\0b", 3), any, 0, nullptr},
        {"no key, header block without its end", false, 0, "A: 1\r\n", "hi", any, 0, nullptr},
        {"empty text", true, KEY, "", "", any, 0, nullptr},
        {"keyed, text with a NUL", true, KEY, "", std::string("hello\0world", 11), any, RELAY_DROP,
         nul.c_str()},
        {"keyed, nothing before the NUL", true, KEY, "", std::string("\0secret", 7), any,
         RELAY_DROP, nul.c_str()},
        {"key number without cipher", false, KEY, "", "hi", any, RELAY_DROP,
         "its key has no cipher"},
        {"keyed, header block without its end", true, KEY, "A: 1\r\n", "hi", any, RELAY_DROP,
         "its header block cannot take the key number"},
        {"encrypted text does not fit", true, KEY, "", "hi", 10, RELAY_DROP,
         "the encrypted text does not fit into the message"},
    };
    for (const Case& k : cases)
    {
        config.ClearLog();
        // A fresh Side per case keeps one case's key and current key number away from the next.
        Side fresh("alice", "bob");
        if (k.key)
            convnet::InstallKey(*fresh.data(), KEY);
        // Set apart from the key: 'key number without cipher' has a current number but no
        // installed ciphers.
        fresh.data()->currentKeyNum = k.current;
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", k.headers, k.text));
        // With maxText 10 the encrypted, Base64-encoded 'hi' no longer fits, so the message is
        // dropped.
        m->maxText = k.maxText;
        EXPECT_EQ(fresh.parser()->ProcessOutgoing(m.get()), k.flags) << k.what;
        // Nothing that needs no change, and nothing withheld, is rewritten.
        EXPECT_EQ(m->text, k.text) << k.what;
        EXPECT_EQ(m->headers, k.headers) << k.what;
        std::vector<std::string> lines = config.LogLines("not forwarded");
        if (k.logged == nullptr)
            EXPECT_TRUE(lines.empty()) << k.what;
        else
        {
            ASSERT_EQ(lines.size(), 1u) << k.what;
            // Only the reason after the fixed prefix differs between the withheld cases.
            EXPECT_NE(lines[0].find(std::string("text to 'bob' not forwarded: ") + k.logged),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST_F(ParserTest, SameLengthDataRoundTripsUnderTheCurrentKey)
{
    convnet::InstallKey(c(), KEY, 950);  // 8-byte blocks
    // Fourteen bytes with a NUL inside and 0xff at the end. That is not a multiple of the 8-byte
    // block size, yet the length must survive encryption unchanged.
    const std::string data = std::string("\x00\x01 peer data \xff", 14);
    stDataBuffer body(data);
    std::string headers;
    // EncryptBuffer changes the data in place and fills headers with what ParseIncoming needs to
    // reverse it.
    p().EncryptBuffer(headers, body, true);
    ASSERT_EQ(body.GetLength(), data.size());
    EXPECT_NE(std::string(reinterpret_cast<char*>(body.GetData()), body.GetLength()), data);
    // Decrypts in place with the same headers, giving back the original bytes and no flags.
    EXPECT_EQ(p().ParseIncoming(headers, body, true), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body.GetData()), body.GetLength()), data);

    // Without the current key's ciphers the data is not forwarded.
    c().currentKeyNum = 7;
    EXPECT_EQ(p().ParseIncoming(headers, body, true) & RELAY_DROP, RELAY_DROP);
}

// --- Senders -------------------------------------------------------------------

TEST_F(ParserTest, ControlMessagesAreWrittenLineByLine)
{
    struct Case
    {
        const char* what;
        std::function<bool(seParser&)> send;
        std::string headers;
        const char* logName;
    };
    // Each sender writes exactly one line to the server and logs a Sending and a Done line. A
    // request offers all its algorithms, while the reply names the defaults chosen with nothing
    // negotiated: None and Twofish-128.
    const Case cases[] = {
        {"request", [](seParser& p) { return p.SendCryptoRequest(); },
         HEAD + "Rcpt: bob\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: Diffie-Hellman; None;\r\n"
                "SymmetricCipher: AES-128; 3DES-128; CAST-128; Twofish-128;\r\n" + TAIL,
         "SendCryptoRequest"},
        {"request to another", [](seParser& p) { return p.SendCryptoRequest("carol"); },
         HEAD + "Rcpt: carol\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: Diffie-Hellman; None;\r\n"
                "SymmetricCipher: AES-128; 3DES-128; CAST-128; Twofish-128;\r\n" + TAIL,
         "SendCryptoRequest"},
        {"reply", [](seParser& p) { return p.SendCryptoReply(); },
         HEAD + "Rcpt: bob\r\nMessageType: CryptoReply\r\nAsymmetricCipher: None;\r\n"
                "SymmetricCipher: Twofish-128;\r\n" + TAIL,
         "SendCryptoReply"},
        {"error", [](seParser& p) { return p.SendErrorMessage(); },
         HEAD + "MessageType: CipherNotAvailable\r\n" + TAIL, "SendErrorMessage"},
        {"session end", [](seParser& p) { return p.SendSessionEndMessage(); },
         HEAD + "MessageType: SessionClosed\r\nAuth: \r\n" + TAIL, "SendSessionEndMessage"},
        {"level dropped", [](seParser& p) { return p.SendCryptoLevelDroppedMessage(); },
         HEAD + "MessageType: CryptoLevelDropped\r\nAuth: \r\n" + TAIL, "SendCryptoLevelDroppedMessage"},
    };
    for (const Case& k : cases)
    {
        config.ClearLog();
        EXPECT_TRUE(k.send(p())) << k.what;
        std::vector<Line> lines = side.TakeServerLines();
        ASSERT_EQ(lines.size(), 1u) << k.what;
        EXPECT_EQ(lines[0].headers, k.headers) << k.what;
        // Even the request with Rcpt carol goes out on bob's line; the recipient header and the
        // line's user are separate.
        EXPECT_EQ(lines[0].user, "bob") << k.what;
        EXPECT_EQ(config.Log(), std::string(k.logName) + "(): Sending...\n" + k.logName + "(): Done\n")
            << k.what;
    }
}

TEST_F(ParserTest, GroupRequestNamesTheChosenAlgorithms)
{
    // Two pending users make the request a MultiCryptoRequest, which names only the chosen
    // algorithms instead of offering all of them.
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    c().SetUserLevel("carol", CRYPTO_LEVEL_PENDING);
    EXPECT_TRUE(p().SendCryptoRequest());
    // Worked: asymId 100 and symId 800 are named Diffie-Hellman and CAST-128 in the second
    // request, where the defaults gave None and Twofish-128.
    c().asymId = 100;
    c().symId = 800;
    EXPECT_TRUE(p().SendCryptoRequest());
    std::vector<Line> lines = side.TakeServerLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].headers, HEAD + "Rcpt: bob\r\nMessageType: MultiCryptoRequest\r\n"
                                       "AsymmetricCipher: None;\r\nSymmetricCipher: Twofish-128;\r\n" + TAIL);
    EXPECT_EQ(lines[1].headers, HEAD + "Rcpt: bob\r\nMessageType: MultiCryptoRequest\r\n"
                                       "AsymmetricCipher: Diffie-Hellman;\r\nSymmetricCipher: CAST-128;\r\n" +
                                    TAIL);
}

TEST_F(ParserTest, NamesWithLineBreaksCannotAddHeaderLines)
{
    // A line break in the explicit recipient, or a bare \n in the stored peer name, makes each
    // sender refuse. Nothing is written, three refusals are logged and no Done line appears.
    EXPECT_FALSE(p().SendCryptoRequest("mallory\r\nMessageType: SessionClosed"));
    c().peer = "bob\nAuth: x";
    EXPECT_FALSE(p().SendCryptoRequest());
    EXPECT_FALSE(p().SendCryptoReply());
    EXPECT_TRUE(side.TakeServerLines().empty());
    EXPECT_EQ(config.LogLines("line break, not sent").size(), 3u);
    EXPECT_TRUE(config.LogLines("Done").empty());
}

// --- Incoming control messages -------------------------------------------------

TEST_F(ParserTest, ControlMessageFlagsByUnderlayerStateAndRecipient)
{
    struct Case
    {
        const char* what;
        int underlayer;
        std::string headers;
        RelayFlags flags;
    };
    // The same control message, once addressed to no one in particular and once to carol, who is
    // not the local user.
    const std::string control = HEAD + "MessageType: Other\r\n" + TAIL;
    const std::string forCarol = HEAD + "Rcpt: carol\r\nMessageType: Other\r\n" + TAIL;
    // Expected flags vary with the underlayer state only for the control message without another
    // recipient. Addressing another user gives the same flags whatever the state, and a text for
    // us gets none.
    const Case cases[] = {
        {"control, detection over", UNDERLAYER_NONE, control, 0x041},
        {"control, detection waiting", UNDERLAYER_WAITING, control, 0x040},
        {"control, underlayer found", UNDERLAYER_DETECTED, control, 0x040},
        {"control for another user", UNDERLAYER_NONE, forCarol, 0x049},
        {"control for another user, waiting", UNDERLAYER_WAITING, forCarol, 0x049},
        {"text for another user", UNDERLAYER_NONE,
         "Rcpt: carol\r\nKeyNum: 00000000000000ff\r\nVia: peer side\r\n\r\n", 0x009},
        {"text for us", UNDERLAYER_NONE, "Rcpt: alice\r\n\r\n", 0},
    };
    for (const Case& k : cases)
    {
        Side fresh("alice", "bob");
        fresh.data()->underlayerState = k.underlayer;
        fresh.data()->SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
        // A known key number, so the test can see that a message for another user leaves it alone
        // even when it carries KeyNum ff.
        fresh.data()->incomingKeyNum = 5;
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", k.headers, "body"));
        EXPECT_EQ(fresh.parser()->ProcessIncoming(m.get()), k.flags) << k.what;
        // Addressed to another user: the key number is not touched, but a Via
        // still tells that the peer runs the system.
        if (k.flags & RELAY_NOT_NEGOTIATOR)
        {
            EXPECT_EQ(fresh.data()->incomingKeyNum, 5u) << k.what;
        }
        // The Via check holds for every case, including messages addressed to another user.
        EXPECT_EQ(fresh.data()->PeerHasVia(), k.headers.find("Via: ") != std::string::npos) << k.what;
        // Control messages get no banner.
        if (k.flags & RELAY_CONTROL)
        {
            EXPECT_EQ(m->text, "body") << k.what;
        }
    }

    // A line that is not a text message passes with no flags.
    std::unique_ptr<LineMessage> notText(new LineMessage("LEAVE bob"));
    EXPECT_EQ(p().ProcessIncoming(notText.get()), 0);
}

TEST_F(ParserTest, RequestIsAlwaysAnsweredAndStartsTheNegotiator)
{
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    // Empty cipher lists are still answered. The side falls back to asymId 0 and symId 700,
    // replies with None and Twofish-128 and starts a negotiator, and the second line written is a
    // StateReply.
    EXPECT_EQ(Incoming(HEAD + "Rcpt: alice\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: \r\n"
                              "SymmetricCipher: \r\n" + TAIL, ""),
              0x041);
    EXPECT_EQ(c().asymId, 0);
    EXPECT_EQ(c().symId, 700);
    ASSERT_NE(c().negotiator, nullptr);
    EXPECT_TRUE(c().negotiator->IsStarted());
    std::vector<Line> lines = side.TakeServerLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].headers, HEAD + "Rcpt: bob\r\nMessageType: CryptoReply\r\nAsymmetricCipher: None;\r\n"
                                       "SymmetricCipher: Twofish-128;\r\n" + TAIL);
    EXPECT_EQ(GetMimeHeader(lines[1].headers, "MessageType"), "StateReply");
}

TEST_F(ParserTest, ReplyIsCheckedBeforeANegotiatorIsMade)
{
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    // Worked: a reply naming Diffie-Hellman and AES-128 sets asymId 100 and symId 1300 and makes a
    // Diffie-Hellman negotiator in the reply role.
    Incoming(HEAD + "Rcpt: alice\r\nMessageType: CryptoReply\r\nAsymmetricCipher: Diffie-Hellman;\r\n"
                    "SymmetricCipher: AES-128;\r\n" + TAIL, "");
    ASSERT_NE(c().negotiator, nullptr);
    EXPECT_STREQ(c().negotiator->GetName(), "Diffie-Hellman");
    EXPECT_TRUE(c().negotiator->IsReply());
    EXPECT_EQ(c().asymId, 100);
    EXPECT_EQ(c().symId, 1300);

    // A second side gets a reply naming Serpent-256, which the request never offered. It answers
    // CipherNotAvailable, raises one NO CIPHER event, sets the peer to no encryption and still
    // gets a negotiator named None.
    Side other("alice", "bob");
    other.data()->SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    std::unique_ptr<LineMessage> m(LineMessage::Text(
        "bob", HEAD + "Rcpt: alice\r\nMessageType: CryptoReply\r\nAsymmetricCipher: Diffie-Hellman;\r\n"
                      "SymmetricCipher: Serpent-256;\r\n" + TAIL, ""));
    other.parser()->ProcessIncoming(m.get());
    std::vector<Line> lines = other.TakeServerLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].headers, HEAD + "MessageType: CipherNotAvailable\r\n" + TAIL);
    EXPECT_EQ(config.LogLines("*** event notification"),
              std::vector<std::string>{"*** event notification #1: *** NO CIPHER bob *** ***\n"});
    EXPECT_EQ(other.data()->GetPeerLevel(), CRYPTO_LEVEL_NONE);
    ASSERT_NE(other.data()->negotiator, nullptr);
    EXPECT_STREQ(other.data()->negotiator->GetName(), "None");
}

TEST_F(ParserTest, CipherNotAvailableFromAnUnansweredPeerMeansUnencrypted)
{
    const std::string refusal = HEAD + "MessageType: CipherNotAvailable\r\n" + TAIL;
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    // A refusal from a pending peer sets it to no encryption and raises one NO CIPHER event.
    Incoming(refusal, "");
    EXPECT_EQ(c().GetPeerLevel(), CRYPTO_LEVEL_NONE);
    // Again, from a peer already at level 1: no second notice.
    Incoming(refusal, "");
    EXPECT_EQ(config.LogLines("*** event notification"),
              std::vector<std::string>{"*** event notification #1: *** NO CIPHER bob *** ***\n"});
}

// --- Incoming texts ------------------------------------------------------------

TEST_F(ParserTest, DecryptedTextRaisesThePeerOnlyFromUnencrypted)
{
    struct Case
    {
        int peerLevel;
        int expected;
    };
    // Whatever the peer's level, the decrypted text sets the incoming level to DH. The peer level
    // rises to DH from pending or none, while a peer already at RSA keeps it.
    for (Case k : {Case{CRYPTO_LEVEL_PENDING, CRYPTO_LEVEL_DH}, Case{CRYPTO_LEVEL_NONE, CRYPTO_LEVEL_DH},
                   Case{CRYPTO_LEVEL_RSA, CRYPTO_LEVEL_RSA}})
    {
        Side fresh("alice", "bob");
        convnet::InstallKey(*fresh.data(), KEY);
        fresh.data()->SetUserLevel("bob", k.peerLevel);
        // The text plus its terminating NUL, as a peer would encrypt it.
        std::string buffer = std::string("caf\xc3\xa9") + '\0';
        EncryptSessionMessage(fresh.data(), KEY, buffer, true);
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", KeyedHeaders(), Base64Encode(buffer)));
        EXPECT_EQ(fresh.parser()->ProcessIncoming(m.get()), 0);
        // Worked: banner_in gives 'in:' + text, and since this is the first text, first_banner_in
        // wraps that again to 'first:in:' + text.
        EXPECT_EQ(m->text, "first:in:caf\xc3\xa9");
        EXPECT_EQ(fresh.data()->incomingLevel, CRYPTO_LEVEL_DH);
        EXPECT_EQ(fresh.data()->GetPeerLevel(), k.expected);
    }
}

TEST_F(ParserTest, ReplacementTextsAreConvertedOnceAndQuoteTheReceivedBytesAsTheyAre)
{
    convnet::InstallKey(c(), KEY);
    c().currentKeyNum = 0;
    c().textFormat = TEXT_FORMAT_UTF8;
    // The first banner counts as shown, so no first: prefix appears in the expected texts.
    c().firstBannerInDone = true;
    c().SetUserLevel("bob", CRYPTO_LEVEL_NONE);
    // In these templates the single byte \xe9 is expected back as \xc3\xa9, converted once to the
    // UTF-8 client format. The received UTF-8 text is quoted byte for byte.
    convnet::ScopedConfig texts(
        "<takeover>[takeover \xe9] ${message}</takeover><invalid>[invalid]</invalid>"
        "<unknowncipher>[no cipher]</unknowncipher><unknownkey>[no key \xe9]</unknownkey>"
        "<unreadable>[unreadable \xe9] ${message}</unreadable>");
    const std::string utf8 = "caf\xc3\xa9";  // the peer's client writes UTF-8

    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        std::string headers;
        std::string body;
        std::string expected;
    };
    // Cases run in order on the fixture's side, and each prepare only adds to what earlier ones
    // left. For example, 'plain text before any key' clears finished for every case after it, so
    // reordering changes the expectations.
    const Case cases[] = {
        {"plain text in a keyed conversation, peer unencrypted",
         [&] { c().finished = 1; c().negotiatedLevel = CRYPTO_LEVEL_DH; },
         "\r\n\r\n", utf8, "[unreadable \xc3\xa9] " + utf8},
        {"plain text in a keyed conversation, peer keyed",
         [&] { c().SetUserLevel("bob", CRYPTO_LEVEL_DH); },
         "\r\n\r\n", utf8, "[takeover \xc3\xa9] " + utf8},
        {"plain text with a via line but no key number, keyed", [] {},
         "Via: " + VIA + "\r\n\r\n", utf8, "[takeover \xc3\xa9] " + utf8},
        {"plain text with key number zero, keyed", [] {},
         "KeyNum: 0000000000000000\r\nVia: " + VIA + "\r\n\r\n", utf8, "[takeover \xc3\xa9] " + utf8},
        {"plain text before any key", [&] { c().finished = 0; }, "\r\n\r\n", utf8, utf8},
        {"key number zero", [] {}, "KeyNum: 0000000000000000\r\nVia: " + VIA + "\r\n\r\n", utf8, utf8},
        {"unknown key, nothing chosen", [] {},
         "KeyNum: 00000000000000aa\r\nVia: " + VIA + "\r\n\r\n", "xyz", "[no cipher]"},
        {"unknown key, negotiator chosen", [&] { c().asymId = 100; },
         "KeyNum: 00000000000000aa\r\nVia: " + VIA + "\r\n\r\n", "xyz", "[no key \xc3\xa9]"},
        {"checksum wrong", [] {}, KeyedHeaders(), Encrypted(utf8, false), "[takeover \xc3\xa9] " + utf8},
        {"too short", [] {}, KeyedHeaders(), "AAA", "[invalid]"},
    };
    for (const Case& k : cases)
    {
        k.prepare();
        std::string out;
        Incoming(k.headers, k.body, &out);
        EXPECT_EQ(out, k.expected) << k.what;
    }
}

TEST_F(ParserTest, PeerPrefixIsSetOnlyWhenItChanges)
{
    PrefixSession* s = new PrefixSession;
    Side q("alice", "bob", s);
    q.data()->SetUserLevel("bob", CRYPTO_LEVEL_NONE);
    // Three texts from a peer at no encryption set the prefix once; the later ones find it
    // unchanged and make no callback.
    for (int i = 0; i < 3; ++i)
    {
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", "", "hi"));
        q.parser()->ProcessIncoming(m.get());
    }
    EXPECT_EQ(s->changed, std::vector<std::string>{"bob"});
    std::string prefix;
    EXPECT_TRUE(q.data()->GetPeerPrefix(prefix));
    // Worked: the novorn prefix '[plain] ' is stored with its trailing space written as %20.
    EXPECT_EQ(prefix, "[plain]%20");

    // A key changes it once more.
    q.data()->SetUserLevel("bob", CRYPTO_LEVEL_DH);
    for (int i = 0; i < 2; ++i)
    {
        std::unique_ptr<LineMessage> m(LineMessage::Text("bob", "", "hi"));
        q.parser()->ProcessIncoming(m.get());
    }
    EXPECT_EQ(s->changed, (std::vector<std::string>{"bob", "bob"}));
}

TEST_F(ParserTest, BannersGoOnForwardedTextsOnly)
{
    std::string out;
    // An empty text gets no banner and leaves the first banner for the next text with content.
    Incoming("", "", &out);
    EXPECT_EQ(out, "");
    Incoming("", "one", &out);
    EXPECT_EQ(out, "first:in:one");
    Incoming("", "two", &out);
    EXPECT_EQ(out, "in:two");
    // A control message's text is left without a banner.
    Incoming(HEAD + "MessageType: Other\r\n" + TAIL, "ctl", &out);
    EXPECT_EQ(out, "ctl");
}


// Banners toward the client come in the client's text format; banners toward
// the server, and the texts they wrap, stay as they are.
TEST_F(ParserTest, BannersFollowTheClientsTextFormatOnTheWayInOnly)
{
    convnet::ScopedConfig banners("<banner_in>\xe9:${message}</banner_in>"
                                  "<banner_out>\xe9=${message}</banner_out>",
                                  "", "<allowunderlayervornflow>no</allowunderlayervornflow>");
    struct Case
    {
        int format;
        const char* in;
        const char* out;
    } cases[] = {{TEXT_FORMAT_PLAIN, "\xe9:t\xe9", "\xe9=t\xe9"},
                 {TEXT_FORMAT_UTF8, "\xc3\xa9:t\xe9", "\xe9=t\xe9"}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.format);
        Side fresh{"alice", "bob"};
        fresh.data()->textFormat = k.format;
        std::unique_ptr<LineMessage> in(LineMessage::Text("bob", "", "t\xe9"));
        fresh.parser()->ProcessIncoming(in.get());
        EXPECT_EQ(in->text, k.in);
        std::unique_ptr<LineMessage> out(LineMessage::Text("bob", "", "t\xe9"));
        fresh.parser()->ProcessOutgoing(out.get());
        EXPECT_EQ(out->text, k.out);
    }
}

}  // namespace
