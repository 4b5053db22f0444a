// Two conversations back to back: alice's and bob's sessions each relay their
// own client, and what one writes toward its server reaches the other from its
// server. The clock is moved by hand.
#include <gtest/gtest.h>

#include "convnet.h"
#include "tools/crypto/crypto.h"
#include "tools/mime.h"
#include "tools/text.h"

#include <algorithm>

namespace
{

using convnet::Line;

const char* const VIA = "VornServer for Linux 2.2.1.0";

class ConversationTest : public testing::Test
{
protected:
    // What the networks do when the peer joins: the peer is known at level 0
    // and the request timer runs.
    void PeersJoin()
    {
        net.alice.data()->SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
        net.alice.data()->StartRequestTimeout();
        net.bob.data()->SetUserLevel("alice", CRYPTO_LEVEL_PENDING);
        net.bob.data()->StartRequestTimeout();
    }

    // Runs both sides, moving the clock one second whenever nothing moves,
    // until the condition holds (or the seconds are used up).
    bool RunUntil(const std::function<bool()>& done, int seconds = 20)
    {
        for (int s = 0; s <= seconds; ++s)
        {
            net.Run();
            if (done())
                return true;
            clock.Advance(1);
        }
        return done();
    }

    std::vector<std::string> WireTypes()
    {
        std::vector<std::string> types;
        for (const std::string& w : net.wire)
        {
            std::string h = convnet::HeadersOf(w);
            std::string t = GetMimeHeader(h, "MessageType");
            if (t.empty())
                t = GetMimeHeader(h, "DH-MessageType");
            types.push_back(t.empty() ? "text" : t);
        }
        return types;
    }

    static std::vector<std::string> Bodies(const std::vector<Line>& lines)
    {
        std::vector<std::string> out;
        for (const Line& l : lines)
            out.push_back(l.body);
        return out;
    }

    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config{"<takeover>[takeover] ${message}</takeover><invalid>[invalid]</invalid>"
                                 "<unknownkey>[unknown key]</unknownkey>"
                                 "<unknowncipher>[unknown cipher]</unknowncipher>"
                                 "<unreadable>[unreadable] ${message}</unreadable>"};
    convnet::Pair net;
};

TEST_F(ConversationTest, DiffieHellmanKeyEncryptsTheHeldTexts)
{
    PeersJoin();
    net.alice.ClientSends("one");
    net.alice.ClientSends("two");
    net.Run();

    // The texts are held, the request waits for the underlayer detection.
    EXPECT_TRUE(net.wire.empty());
    EXPECT_FALSE(net.alice.data()->IsQueueEmpty(false));
    EXPECT_EQ(config.LogLines("*** delaying request to detect underlayer Vorn flow ***\n").size(), 1u);
    clock.Advance(3);
    net.Run();
    EXPECT_TRUE(net.wire.empty());

    ASSERT_TRUE(RunUntil([&] { return net.alice.data()->finished == 1 && net.bob.data()->finished == 1; }));
    net.Run();

    // The request and the reply, byte for byte.
    ASSERT_GE(net.wire.size(), 2u);
    EXPECT_EQ(convnet::HeadersOf(net.wire[0]),
              std::string("MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: bob\r\n"
                          "MessageType: CryptoRequest\r\nAsymmetricCipher: Diffie-Hellman; None;\r\n"
                          "SymmetricCipher: AES-128; 3DES-128; CAST-128; Twofish-128;\r\n"
                          "Via: ") + VIA + "\r\n\r\n");
    EXPECT_EQ(convnet::HeadersOf(net.wire[1]),
              std::string("MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: alice\r\n"
                          "MessageType: CryptoReply\r\nAsymmetricCipher: Diffie-Hellman;\r\n"
                          "SymmetricCipher: AES-128;\r\nVia: ") + VIA + "\r\n\r\n");

    // Both sides hold the same key; the held texts went out encrypted and in
    // order, after the negotiation, and bob's client reads them in clear.
    seSessionData& a = *net.alice.data();
    seSessionData& b = *net.bob.data();
    EXPECT_NE(a.currentKeyNum, 0u);
    EXPECT_EQ(a.currentKeyNum, b.currentKeyNum);
    EXPECT_EQ(a.GetPeerLevel(), CRYPTO_LEVEL_DH);
    EXPECT_EQ(b.GetPeerLevel(), CRYPTO_LEVEL_DH);
    EXPECT_FALSE(a.IsRequestTimeoutArmed());

    std::vector<std::string> texts;
    for (const std::string& w : net.wire)
    {
        Line l(w);
        if (GetMimeHeader(l.headers, "Content-Type") == "text/x-tormel")
            continue;
        texts.push_back(l.body);
        EXPECT_EQ(GetMimeHeader(l.headers, "KeyNum"), UInt64ToHex(a.currentKeyNum));
        EXPECT_EQ(GetMimeHeader(l.headers, "Via"), VIA);
        EXPECT_EQ(l.body.find("one"), std::string::npos);
    }
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(WireTypes().back(), "text");

    // The request reached bob's client too (its control headers stripped),
    // since bob's own detection was still waiting when it came.
    EXPECT_EQ(Bodies(net.bob.TakeClientLines()), (std::vector<std::string>{"", "one", "two"}));

    // One notice on each side: alice's side confirms first.
    EXPECT_EQ(config.LogLines("*** event notification"),
              (std::vector<std::string>{
                  "*** event notification #2: *** DH bob *** (AES-128 bits) ***\n",
                  "*** event notification #2: *** DH alice *** (AES-128 bits) ***\n"}));

    // A reply goes back encrypted too.
    net.bob.ClientSends("three");
    net.Run();
    EXPECT_EQ(Bodies(net.alice.TakeClientLines()).back(), "three");
    EXPECT_NE(Line(net.wire.back()).body, "three");
}

// Builds the key between the two sides and empties what was delivered.
class KeyedConversationTest : public ConversationTest
{
protected:
    void SetUp() override
    {
        PeersJoin();
        net.alice.ClientSends("hello");
        ASSERT_TRUE(RunUntil([&] { return net.alice.data()->finished == 1 && net.bob.data()->finished == 1; }));
        net.Run();
        net.alice.TakeClientLines();
        net.bob.TakeClientLines();
        net.wire.clear();
        config.ClearLog();
    }

    // Bob's crypt hook, recording the flags of every incoming message.
    void RecordBobFlags()
    {
        net.bob.session->crypt = [this](seAbstractMessage* m, bool clientToServer) {
            RelayFlags f = clientToServer ? net.bob.session->CryptOutgoingMessage(m)
                                          : net.bob.session->CryptIncomingMessage(m);
            if (!clientToServer)
                bobFlags.push_back(f);
            return f;
        };
    }

    std::vector<RelayFlags> bobFlags;
};

TEST_F(ConversationTest, FailedDiffieHellmanFallsBackToNone)
{
    PeersJoin();
    // Bob's public key is damaged on its way to alice.
    net.tap = [](Line& m, bool fromAlice) {
        if (!fromAlice && GetMimeHeader(m.headers, "DH-MessageType") == "PublicKeyExchange")
            SetMimeHeader(m.headers, "DH-PubKey", "00ff");
        return true;
    };
    net.alice.ClientSends("one");
    net.alice.ClientSends("two");
    ASSERT_TRUE(RunUntil([&] { return net.alice.data()->finished == 1; }));
    net.Run();

    seSessionData& a = *net.alice.data();
    ASSERT_NE(a.negotiator, nullptr);
    EXPECT_STREQ(a.negotiator->GetName(), "None");
    EXPECT_TRUE(a.negotiator->IsReply());
    EXPECT_EQ(a.asymId, 0);
    EXPECT_EQ(a.symId, -1);
    EXPECT_EQ(a.currentKeyNum, 0u);
    EXPECT_EQ(a.GetPeerLevel(), CRYPTO_LEVEL_NONE);
    // The failure is shown by no notice on alice's side.
    for (const std::string& line : config.LogLines("*** event notification"))
        EXPECT_EQ(line.find(" bob "), std::string::npos) << line;

    // The held texts leave in clear, in order, once "None" is established.
    std::vector<std::string> texts;
    for (const std::string& w : net.wire)
    {
        Line l(w);
        if (l.user == "bob" && GetMimeHeader(l.headers, "Content-Type").empty())
        {
            texts.push_back(l.body);
            EXPECT_EQ(FindMimeHeader(l.headers, "KeyNum"), -1);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    std::vector<std::string> delivered = Bodies(net.bob.TakeClientLines());
    ASSERT_GE(delivered.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(delivered.end() - 2, delivered.end()),
              (std::vector<std::string>{"one", "two"}));
}

TEST_F(ConversationTest, SilentPeerGetsTheHeldTextsUnencryptedAfterTwelveSeconds)
{
    PeersJoin();
    net.tap = [](Line&, bool fromAlice) { return !fromAlice; };  // nothing of alice's arrives
    net.alice.ClientSends("one");
    net.alice.ClientSends("two");
    net.Run();
    clock.Advance(4);
    net.Run();  // the request leaves (and is lost)
    ASSERT_EQ(WireTypes(), std::vector<std::string>{"CryptoRequest"});

    clock.Advance(8);  // twelve seconds after the request
    net.Run();
    EXPECT_EQ(WireTypes().size(), 1u);
    EXPECT_TRUE(config.LogLines("*** event notification").empty());

    clock.Advance(1);
    net.Run();
    ASSERT_EQ(net.wire.size(), 3u);
    EXPECT_EQ(Line(net.wire[1]).body, "one");
    EXPECT_EQ(Line(net.wire[2]).body, "two");
    // Released unencrypted, they leave exactly as they came.
    EXPECT_EQ(Line(net.wire[1]).headers, "");
    // (Bob's side, which heard nothing either, announces alice likewise.)
    EXPECT_EQ(config.LogLines("*** event notification #1: *** NO PROXY bob"),
              std::vector<std::string>{"*** event notification #1: *** NO PROXY bob *** ***\n"});
    EXPECT_EQ(net.alice.data()->GetPeerLevel(), CRYPTO_LEVEL_NONE);

    // Later texts are no longer held.
    net.alice.ClientSends("three");
    net.Run();
    EXPECT_EQ(Line(net.wire.back()).body, "three");
}

TEST_F(KeyedConversationTest, UnreadableTextsAreReplacedByTheConfiguredTexts)
{
    struct Case
    {
        const char* what;
        std::function<void(Line&)> damage;
        std::string expectPrefix;
    };
    const Case cases[] = {
        {"first block damaged",
         [](Line& m) { m.body[0] = m.body[0] == 'A' ? 'B' : 'A'; }, "[takeover] "},
        {"too short", [](Line& m) { m.body.resize(3); }, "[invalid]"},
        {"unknown key number",
         [](Line& m) { SetMimeHeader(m.headers, "KeyNum", "0123456789abcdef"); }, "[unknown key]"},
        {"no Via from a keyed peer",
         [](Line& m) { m.headers = "\r\n\r\n"; }, "[takeover] "},
    };
    for (const Case& k : cases)
    {
        bool damaged = false;
        net.tap = [&](Line& m, bool fromAlice) {
            if (fromAlice && !damaged && GetMimeHeader(m.headers, "Content-Type").empty())
            {
                k.damage(m);
                damaged = true;
            }
            return true;
        };
        net.alice.ClientSends("a text of forty bytes, ending right here");
        net.Run();
        std::vector<std::string> delivered = Bodies(net.bob.TakeClientLines());
        ASSERT_EQ(delivered.size(), 1u) << k.what;
        EXPECT_EQ(delivered[0].compare(0, k.expectPrefix.size(), k.expectPrefix), 0)
            << k.what << ": " << delivered[0];
    }
    // Every one was still delivered, and the plain text was quoted in clear.
    net.tap = nullptr;
    net.alice.ClientSends("fine again");
    net.Run();
    EXPECT_EQ(Bodies(net.bob.TakeClientLines()), std::vector<std::string>{"fine again"});
}

TEST_F(KeyedConversationTest, OnlyAnAuthenticatedSessionClosedIsFlagged)
{
    RecordBobFlags();
    EXPECT_TRUE(net.alice.parser()->SendSessionEndMessage());
    net.Run();
    ASSERT_EQ(bobFlags.size(), 1u);
    EXPECT_EQ(bobFlags[0] & RELAY_SESSION_CLOSED, RELAY_SESSION_CLOSED);
    ASSERT_EQ(WireTypes(), std::vector<std::string>{"SessionClosed"});
    EXPECT_EQ(GetMimeHeader(convnet::HeadersOf(net.wire[0]), "Auth").size(), 43u);

    // A token made with another key is not taken for the peer's.
    bobFlags.clear();
    net.tap = [](Line& m, bool) {
        std::string key(16, 'z');
        std::unique_ptr<CryptoPP::BlockCipher> other(g_symCipherListManager->CreateCipher(
            1300, true, reinterpret_cast<const unsigned char*>(key.data()), 0));
        SetMimeHeader(m.headers, "Auth", CreateAuthStateHash(other.get(), "SessionEnd"));
        return true;
    };
    net.alice.parser()->SendSessionEndMessage();
    net.Run();
    ASSERT_EQ(bobFlags.size(), 1u);
    EXPECT_EQ(bobFlags[0] & RELAY_SESSION_CLOSED, 0);
}

TEST_F(ConversationTest, SessionClosedWithoutAKeyIsTakenAsAuthentic)
{
    std::vector<RelayFlags> flags;
    net.bob.session->crypt = [&](seAbstractMessage* m, bool clientToServer) {
        RelayFlags f = clientToServer ? net.bob.session->CryptOutgoingMessage(m)
                                      : net.bob.session->CryptIncomingMessage(m);
        flags.push_back(f);
        return f;
    };
    net.alice.parser()->SendSessionEndMessage();
    clock.Advance(4);
    net.Run();
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & RELAY_SESSION_CLOSED, RELAY_SESSION_CLOSED);
    EXPECT_EQ(GetMimeHeader(convnet::HeadersOf(net.wire[0]), "Auth"), "");
}

TEST_F(ConversationTest, ClientSpeakingTheProtocolItselfTurnsTheLayerOff)
{
    PeersJoin();
    net.alice.ClientSends("held");
    net.Run();
    EXPECT_EQ(net.alice.data()->GetDelayedCount(), 1u);  // the request waits

    const std::string own = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nMessageType: CryptoRequest\r\n\r\n";
    net.alice.ClientSends("", own);
    net.alice.Pass();
    EXPECT_EQ(config.LogLines("*** underlayer vorn flow detected, disabling local vorn layer... ***\n").size(),
              1u);
    seSessionData& a = *net.alice.data();
    EXPECT_EQ(a.underlayerState, UNDERLAYER_DETECTED);
    EXPECT_FALSE(a.layerOn);
    EXPECT_EQ(a.GetDelayedCount(), 0u);

    net.alice.ClientSends("after");
    clock.Advance(13);
    net.Run();
    // The client's own control message went out unchanged; the system's
    // request never did; texts pass as they are.
    std::vector<std::string> headers;
    std::vector<std::string> bodies;
    for (const std::string& w : net.wire)
    {
        headers.push_back(Line(w).headers);
        bodies.push_back(Line(w).body);
    }
    // The text held before the client's own message goes out before it.
    ASSERT_EQ(net.wire.size(), 3u);
    EXPECT_EQ(bodies[0], "held");
    EXPECT_EQ(headers[0], "");
    EXPECT_EQ(headers[1], own);
    EXPECT_EQ(bodies[2], "after");
    EXPECT_EQ(headers[2], "");
    // Alice's side no longer watches its peer's answer.
    EXPECT_TRUE(config.LogLines(" bob ***").empty());
}

// After agreement: what a peer that lost the conversation, or someone acting
// in its name, can make of it.
class AgreedConversationTest : public KeyedConversationTest
{
protected:
    void SetUp() override
    {
        KeyedConversationTest::SetUp();
        agreedKey = net.alice.data()->currentKeyNum;
    }

    // Bob's side forgets the conversation; its client is with alice again.
    void RestartBob()
    {
        net.bob.Restart();
        net.bob.data()->SetUserLevel("alice", CRYPTO_LEVEL_PENDING);
        net.bob.data()->StartRequestTimeout();
    }

    // A message that reaches alice from her server as bob's.
    void ToAliceFromBob(const std::string& headers, const std::string& text = std::string())
    {
        testnet::WriteFd(net.alice.serverFd,
                         "MSG bob\t" + testnet::Escape(headers) + "\t" + testnet::Escape(text) + "\n");
    }

    static std::string Request(const std::string& asym)
    {
        return std::string("MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: alice\r\n"
                           "MessageType: CryptoRequest\r\nAsymmetricCipher: ") +
               asym + "\r\nSymmetricCipher: AES-128;\r\nVia: " + VIA + "\r\n\r\n";
    }

    // No text went toward a server in plain: each names a key and a Via.
    void ExpectEveryTextSealed(const std::string& plain)
    {
        for (const std::string& w : net.wire)
        {
            Line l(w);
            EXPECT_EQ(w.find(plain), std::string::npos) << "in plain: " << w;
            if (GetMimeHeader(l.headers, "Content-Type") != "text/x-tormel")
            {
                EXPECT_NE(FindMimeHeader(l.headers, "KeyNum"), -1) << w;
            }
        }
    }

    // The texts a side's client was given since the last call (control
    // messages that reach it while its detection waits carry none).
    static std::vector<std::string> Texts(convnet::Side& side)
    {
        std::vector<std::string> out;
        for (const std::string& body : Bodies(side.TakeClientLines()))
            if (!body.empty())
                out.push_back(body);
        return out;
    }

    uint64_t agreedKey = 0;
};

class LostConversationTest : public AgreedConversationTest, public testing::WithParamInterface<bool>
{
};

TEST_P(LostConversationTest, APeerThatLostTheConversationNegotiatesAfreshAndNoTextLeavesInPlain)
{
    const bool bobFirst = GetParam();  // the side that lost it writes first
    seSessionData* a = net.alice.data();

    // A text of bob's still under way with the agreed key.
    std::string underWay;
    net.tap = [&](Line& m, bool fromAlice) {
        if (fromAlice || !underWay.empty())
            return true;
        m.user = "bob";
        underWay = m.Serialize();
        return false;
    };
    net.bob.ClientSends("under way");
    net.Run();
    ASSERT_FALSE(underWay.empty());
    net.tap = nullptr;

    RestartBob();
    auto renegotiated = [&] {
        return a->finished == 1 && net.bob.data()->finished == 1 && a->currentKeyNum != agreedKey &&
               a->currentKeyNum == net.bob.data()->currentKeyNum;
    };
    if (bobFirst)
    {
        net.bob.ClientSends("after one");
        ASSERT_TRUE(RunUntil(renegotiated));
        net.alice.ClientSends("after two");
        net.Run();
        net.bob.ClientSends("after three");
    }
    else
    {
        // Alice's side cannot know: her text goes under the key bob's side
        // lost, and is the one text that does not open; it makes bob's side
        // ask for a new key with bob's answer.
        net.alice.ClientSends("after one");
        net.Run();
        EXPECT_EQ(Texts(net.bob), std::vector<std::string>{"[unknown cipher]"});
        net.bob.ClientSends("after two");
        ASSERT_TRUE(RunUntil(renegotiated));
        net.alice.ClientSends("after three");
    }
    net.Run();

    ExpectEveryTextSealed("after");
    EXPECT_EQ(config.LogLines("asks for a new key, negotiating afresh").size(), 1u);
    if (bobFirst)
    {
        EXPECT_EQ(Texts(net.alice), (std::vector<std::string>{"after one", "after three"}));
        EXPECT_EQ(Texts(net.bob), std::vector<std::string>{"after two"});
    }
    else
    {
        EXPECT_EQ(Texts(net.alice), std::vector<std::string>{"after two"});
        EXPECT_EQ(Texts(net.bob), std::vector<std::string>{"after three"});
    }

    // The old key stays in alice's table: the text under way still opens.
    EXPECT_EQ(a->GetKeyTable().size(), 2u);
    testnet::WriteFd(net.alice.serverFd, underWay + "\n");
    net.Run();
    EXPECT_EQ(Texts(net.alice), std::vector<std::string>{"under way"});
}

INSTANTIATE_TEST_SUITE_P(WhoWritesFirst, LostConversationTest, testing::Bool());

TEST_F(AgreedConversationTest, NothingSentInThePeersNameTakesTheKeyOrPutsTextsInPlain)
{
    seSessionData* a = net.alice.data();
    // A well-formed key exchange as anybody can make one.
    struct Capture : seNegotiatorRequestForwarder
    {
        bool ForwardRequest(const std::string& m) override
        {
            sent = m;
            return true;
        }
        std::string sent;
    } capture;
    std::unique_ptr<seAbstractAsymNegotiator> mallory(
        g_asymCipherListManager->CreateNegotiator(ASYMNEGOTIATOR_DH, 1300, "mallory", "TEST"));
    mallory->SetRequestForwarder(&capture);
    mallory->Start();
    const std::string exchange = Line("MSG x\t" + testnet::Escape(capture.sent) + "\t").headers;

    const struct
    {
        const char* what;
        std::vector<std::string> messages;     // header blocks reaching alice as bob's
        std::vector<std::string> aliceAnswers; // what alice sends at once
        int wait;                              // seconds a text typed meanwhile is held
    } cases[] = {
        {"a key exchange", {exchange}, {}, 0},
        {"a request offering only None", {Request("None;")}, {"CipherNotAvailable"}, 0},
        {"a request nobody follows up, twice",
         {Request("Diffie-Hellman;"), Request("Diffie-Hellman;")},
         {"CryptoReply", "PublicKeyExchange"},
         13},
        {"a request and a key exchange that does not agree",
         {Request("Diffie-Hellman;"),
          std::string("MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nDH-MessageType: "
                      "PublicKeyExchange\r\nDH-PubKey: AAAA\r\nDH-KeyNum: 0000000000000001\r\nVia: ") +
              VIA + "\r\n\r\n"},
         {"CryptoReply", "PublicKeyExchange"},
         0},
    };
    for (const auto& k : cases)
    {
        net.wire.clear();
        config.ClearLog();
        for (const std::string& headers : k.messages)
            ToAliceFromBob(headers);
        net.Run();
        EXPECT_EQ(WireTypes(), k.aliceAnswers) << k.what;

        // A text typed meanwhile leaves sealed under the agreed key, and bob
        // reads it; his answer opens too.
        net.alice.ClientSends("still secret");
        clock.Advance(k.wait);
        net.Run();
        net.bob.ClientSends("answer");
        net.Run();
        EXPECT_EQ(Texts(net.alice), std::vector<std::string>{"answer"}) << k.what;
        EXPECT_EQ(a->currentKeyNum, agreedKey) << k.what;
        EXPECT_EQ(a->finished, 1) << k.what;
        EXPECT_EQ(a->GetPeerLevel(), CRYPTO_LEVEL_DH) << k.what;
        EXPECT_EQ(a->GetKeyTable().size(), 1u) << k.what;
        ExpectEveryTextSealed("still secret");
        EXPECT_EQ(Texts(net.bob), std::vector<std::string>{"still secret"}) << k.what;
        EXPECT_EQ(config.LogLines("failed, the agreed key stays in use").size(),
                  k.aliceAnswers.size() == 2 ? 1u : 0u)
            << k.what;
    }
}

}  // namespace
