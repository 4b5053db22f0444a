// Whole OSCAR sessions on loopback: clients, the AIM or ICQ listener in direct
// mode and scripted servers, with a held text, its acknowledgement and a login
// redirect to a second server, two accounts negotiating through one server,
// a held text released when its peer goes offline, two-byte texts, texts
// that cannot leave encrypted, ICQ clients signing on the way AIM clients
// do and landing on the system's side of the BOS server, and separate relay
// instances for two or three accounts, one of which loses its conversation.
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/aim/aim_mainconnection.h"
#include "engine/aim/aim_message.h"
#include "engine/convnet.h"
#include "engine/icq/icq_mainconnection.h"
#include "engine/icq/icq_message.h"
#include "oscartest.h"
#include "tools/socket.h"

using namespace oscartest;

namespace
{

const uint32_t LOOPBACK = 0x7F000001;

struct Deleter
{
    void operator()(stThread* t) const { stThread::StopAndDelete(t); }
};

std::unique_ptr<stSocket> Dial(unsigned short port)
{
    std::unique_ptr<stSocket> s(new stSocket());
    s->SetTimeout(3);
    if (!s->Connect(stIPV4Address(LOOPBACK, port)))
        return nullptr;
    s->SetFlags(ST_SOCKET_WAITALL);
    return s;
}

bool Send(stSocket& s, const std::string& bytes)
{
    s.Write(bytes.data(), bytes.size());
    return !s.Error() && s.LastCount() == bytes.size();
}

// One FLAP frame read from s into a message of the module; false on timeout.
template <typename M>
bool Receive(stSocket& s, M& m)
{
    return m.Read(&s, false);
}

struct Server
{
    Server() { socket.Listen(stIPV4Address(LOOPBACK, 0)); }
    unsigned short Port()
    {
        stIPV4Address a;
        socket.GetLocal(a);
        return a.GetPort();
    }
    std::unique_ptr<stSocket> Accept()
    {
        std::unique_ptr<stSocket> s = socket.Accept(3000);
        if (s)
        {
            s->SetTimeout(3);
            s->SetFlags(ST_SOCKET_WAITALL);
        }
        return s;
    }
    stServerSocket socket;
};

template <typename L>
std::unique_ptr<L, Deleter> StartListener()
{
    std::unique_ptr<L, Deleter> listener(new L("127.0.0.1", 0, 0, MODE_DIRECT));
    if (!listener->StartThread() ||
        !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
        return nullptr;
    return listener;
}

std::string Config(const char* network, unsigned short port)
{
    return std::string("<") + network + "><parameters><server>127.0.0.1:" + std::to_string(port) +
           "</server></parameters></" + network + "><parameters><allowunderlayervornflow>no"
           "</allowunderlayervornflow></parameters>";
}

}  // namespace

TEST(OscarFlow, AimTextHeldAcknowledgedThenLoginRedirectedToASecondServer)
{
    convnet::ScopedRegistries registries;
    Server login;
    Server bos;
    testnet::ScopedConfig config(Config("aim", login.Port()));
    ASSERT_TRUE(config.loaded);
    auto listener = StartListener<aimMainConnection>();
    ASSERT_TRUE(listener);

    auto client = Dial(listener->GetListeningPort());
    ASSERT_TRUE(client);
    auto server = login.Accept();
    ASSERT_TRUE(server);

    ASSERT_TRUE(Send(*server, Flap(1, 0x5000, std::string("\0\0\0\1", 4))));
    aimMessage m;
    ASSERT_TRUE(Receive(*client, m));
    EXPECT_EQ(0x5000, m.GetSequence());

    // A text to a new peer: the request goes out, the text is held and the
    // client gets the server's acknowledgement in the server's numbering.
    ASSERT_TRUE(Send(*client, Flap(2, 0x0A00, Snac(4, 6, Icbm(1, "Bob", false) + MessageData("hi")))));
    ASSERT_TRUE(Receive(*server, m));
    EXPECT_EQ(0x0A00, m.GetSequence());
    std::string headers;
    std::string text;
    m.GetHeadersAndText(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoRequest"));
    ASSERT_TRUE(Receive(*client, m));
    EXPECT_TRUE(m.Frame().IsSnac(4, 0x0C));
    EXPECT_EQ(0x5001, m.GetSequence());

    // The login reply names the next server: the client is sent to the
    // system instead, which connects it on.
    const std::string bosAddress = "127.0.0.1:" + std::to_string(bos.Port());
    ASSERT_TRUE(Send(*server, Flap(2, 0x5001, Snac(0x17, 3, Tlv(1, "me") + Tlv(5, bosAddress) +
                                                             Tlv(6, "cookie")))));
    ASSERT_TRUE(Receive(*client, m));
    ASSERT_TRUE(m.IsServerRedirect());
    const std::string redirect = m.GetRedirectAddress();
    EXPECT_NE(bosAddress, redirect);
    EXPECT_EQ("cookie", m.Frame().GetTlvString(6));
    EXPECT_EQ(0x5002, m.GetSequence());

    std::string host;
    unsigned short port = 0;
    ASSERT_TRUE(ParseHostPort(redirect.c_str(), host, port));
    auto client2 = Dial(port);
    ASSERT_TRUE(client2);
    auto server2 = bos.Accept();
    ASSERT_TRUE(server2);
    ASSERT_TRUE(Send(*client2, Flap(1, 0x0001, std::string("\0\0\0\1", 4) + Tlv(6, "cookie"))));
    ASSERT_TRUE(Receive(*server2, m));
    EXPECT_EQ(0x0001, m.GetSequence());  // numbered afresh
    EXPECT_EQ("cookie", m.Frame().GetTlvString(6));

    client2.reset();
    listener.reset();
}

TEST(OscarFlow, IcqClientAnnouncesTheSystemAndBuddiesAddressesAreScrubbed)
{
    convnet::ScopedRegistries registries;
    Server login;
    testnet::ScopedConfig config(Config("icq", login.Port()));
    auto listener = StartListener<icqMainConnection>();
    ASSERT_TRUE(listener);
    auto client = Dial(listener->GetListeningPort());
    ASSERT_TRUE(client);
    auto server = login.Accept();
    ASSERT_TRUE(server);

    ASSERT_TRUE(Send(*client, Flap(2, 1, Snac(2, 4, Tlv(5, std::string(16, 'c'))))));
    icqMessage m;
    ASSERT_TRUE(Receive(*server, m));
    EXPECT_EQ(std::string(16, 'c') + OSCAR_CAPABILITY_MARKER,
              m.Frame().GetData().substr(m.Frame().FindTlv(5), 32));

    ASSERT_TRUE(Send(*server, Flap(2, 9, Snac(3, 0x0B, std::string("\3bob", 4) + BE16(0) + BE16(1) +
                                                         Tlv(0x0A, "\x0A\x01\x02\x03")))));
    ASSERT_TRUE(Receive(*client, m));
    EXPECT_EQ(std::string(4, '\0'), m.Frame().GetData().substr(m.Frame().FindTlv(0x0A), 4));

    // A server that lies about a frame's length ends the session, not the
    // server program: the client sees its connection close.
    ASSERT_TRUE(Send(*server, std::string("\x2A\x02\x00\x0A\x01\x00", 6) + "short"));
    server.reset();
    char c;
    client->SetFlags(ST_SOCKET_NONE);
    client->Read(&c, 1);
    EXPECT_EQ(0u, client->LastCount());
    EXPECT_TRUE(testnet::WaitUntil([&] { return listener->GetSessionCount() == 0; }));
    listener.reset();
}

namespace
{

// The visible text and the control block of a frame's data, as the module
// reads them.
template <typename M = aimMessage>
void TextsOf(const std::string& data, std::string& headers, std::string& text)
{
    M m;
    m.Frame().Build(2, data);
    m.GetHeadersAndText(headers, text);
}

// An OSCAR server for up to three accounts, each connected through the
// system: every SNAC 4/6 one sends reaches the account it names as SNAC 4/7
// from the sender, and every frame that reaches the server is kept.
struct AccountNetwork
{
    static constexpr int SIDES = 3;
    std::unique_ptr<stSocket> side[SIDES];
    std::string account[SIDES];
    std::vector<std::string> received;  // the data of every frame, as it arrived

    // The side of the account a message names, by screen name; -1: none.
    int SideOf(const std::string& data) const
    {
        if (data.size() <= 20 || 21u + static_cast<unsigned char>(data[20]) > data.size())
            return -1;
        const std::string name = OscarNormalizeName(data.substr(21, static_cast<unsigned char>(data[20])));
        for (int i = 0; i < SIDES; ++i)
            if (side[i] && OscarNormalizeName(account[i]) == name)
                return i;
        return -1;
    }

    // Moves what arrives for up to timeoutMs; false when a side broke.
    bool Run(int timeoutMs)
    {
        std::vector<stSocket*> sockets;
        for (const auto& s : side)
            sockets.push_back(s.get());
        std::vector<bool> readable;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (!stSocket::WaitForReadAny(sockets, 50, &readable))
                continue;
            for (int i = 0; i < SIDES; ++i)
            {
                if (!readable[i])
                    continue;
                aimMessage m;
                if (!Receive(*side[i], m))
                    return false;
                const std::string& data = m.Frame().GetData();
                received.push_back(data);
                const std::string out = Delivered(data, account[i]);
                const int to = SideOf(data);
                if (!out.empty() && to >= 0 && !Send(*side[to], Flap(2, 1, out)))
                    return false;
            }
        }
        return true;
    }
};

// Frames from the system to a client until one carries a text starting with
// the given one (its data into data, when given), as the module reads it;
// false on timeout.
template <typename M = aimMessage>
bool ClientGets(stSocket& client, AccountNetwork& net, const std::string& start,
                std::string* data = nullptr)
{
    for (int i = 0; i < 40; ++i)
    {
        net.Run(100);
        while (client.WaitForRead(0, 0))
        {
            aimMessage m;
            if (!Receive(client, m))
                return false;
            std::string headers;
            std::string text;
            if (m.Frame().IsSnac(4, 7))
            {
                TextsOf<M>(m.Frame().GetData(), headers, text);
                if (text.compare(0, start.size(), start) != 0)
                    continue;
                if (data != nullptr)
                    *data = m.Frame().GetData();
                return true;
            }
        }
    }
    return false;
}

// The character set, subset and text bytes of a channel-1 frame's data.
std::string CharsetAndTextOf(const std::string& data)
{
    aimMessage m;
    m.Frame().Build(2, data);
    const int t = m.Frame().FindMessageDataTlv();
    return t < 0 ? std::string() : data.substr(static_cast<size_t>(t) + 9);
}

// No frame that reached the server holds any of the texts in plain.
void ExpectNoneInPlain(const AccountNetwork& net, const std::vector<std::string>& texts)
{
    for (const std::string& data : net.received)
        for (const std::string& text : texts)
            EXPECT_EQ(std::string::npos, data.find(text)) << "a text reached the server in plain";
}

// The key number of an encrypted text's frame data; empty for any other.
std::string KeyNumOf(const std::string& data)
{
    std::string headers;
    std::string text;
    TextsOf(data, headers, text);
    const size_t at = headers.find("KeyNum: ");
    if (headers.find("text/x-tormel") != std::string::npos || at == std::string::npos)
        return std::string();
    return headers.substr(at + 8, 16);
}

// The data of the frames that reached the server as encrypted texts.
std::vector<std::string> EncryptedTexts(const AccountNetwork& net)
{
    std::vector<std::string> texts;
    for (const std::string& data : net.received)
        if (!KeyNumOf(data).empty())
            texts.push_back(data);
    return texts;
}

// The key numbers of the encrypted texts that reached the server from the
// given frame on, in order.
std::vector<std::string> KeyNumsSince(const AccountNetwork& net, size_t from)
{
    std::vector<std::string> keys;
    for (size_t i = from; i < net.received.size(); ++i)
        if (!KeyNumOf(net.received[i]).empty())
            keys.push_back(KeyNumOf(net.received[i]));
    return keys;
}

// The system's AIM service in direct mode, relaying to the scripted server
// bos; what a test opens after it is closed before the listener stops.
struct AimService
{
    convnet::ScopedRegistries registries;
    Server bos;
    testnet::ScopedConfig config{Config("aim", bos.Port())};
    std::unique_ptr<aimMainConnection, Deleter> listener{StartListener<aimMainConnection>()};
};

// A client dialled into an AIM service, and the server's side of its
// connection.
struct OneClient : AimService
{
    std::unique_ptr<stSocket> client{listener ? Dial(listener->GetListeningPort()) : nullptr};
    std::unique_ptr<stSocket> server{client ? bos.Accept() : nullptr};
};

// Two clients logged in through one AIM service, whose server passes their
// texts to each other.
struct TwoAccounts : AimService
{
    AccountNetwork net;
    std::unique_ptr<stSocket> client[2];

    // A client dialled in for each account, which the server tells the client
    // as written; false when a step fails.
    bool LogIn(const std::string& first, const std::string& second)
    {
        net.account[0] = first;
        net.account[1] = second;
        for (int i = 0; i < 2; ++i)
        {
            client[i] = listener ? Dial(listener->GetListeningPort()) : nullptr;
            net.side[i] = client[i] ? bos.Accept() : nullptr;
            if (!net.side[i])
                return false;
            const std::string& name = net.account[i];
            aimMessage m;
            if (!Send(*net.side[i], Flap(2, 1, Snac(1, 0x0F, static_cast<char>(name.size()) + name +
                                                                  BE16(0) + BE16(0)))) ||
                !Receive(*client[i], m))
                return false;
        }
        return true;
    }

    // Alice and Bob logged in, with a key agreed through Bob's first text.
    bool LogInKeyed()
    {
        return LogIn("alice", "bob") &&
               Send(*client[1],
                    Flap(2, 1, Snac(4, 6, Icbm(1, "alice", false) + MessageData("secret 1")))) &&
               ClientGets(*client[0], net, "secret 1");
    }
};

}  // namespace

TEST(OscarFlow, AnAccountWithCapitalsAndBlanksNegotiatesWithAPeerWritingItsNameOtherwise)
{
    TwoAccounts s;
    ASSERT_TRUE(s.LogIn("Alice Smith", "bob"));

    // Bob writes to "alicesmith"; Alice answers "Bob".
    ASSERT_TRUE(Send(*s.client[1], Flap(2, 1, Snac(4, 6, Icbm(1, "alicesmith", false) +
                                                         MessageData("secret from bob")))));
    ASSERT_TRUE(ClientGets(*s.client[0], s.net, "secret from bob"));
    ASSERT_TRUE(Send(*s.client[0], Flap(2, 1, Snac(4, 6, Icbm(1, "Bob", false) +
                                                         MessageData("secret from alice")))));
    ASSERT_TRUE(ClientGets(*s.client[1], s.net, "secret from alice"));

    ExpectNoneInPlain(s.net, {"secret"});
    EXPECT_EQ(2u, EncryptedTexts(s.net).size());
    // The system names everyone lower-cased, as peers compare "Rcpt".
    const std::string log = s.config.Log();
    for (const char* line : {"*** Local user is 'alice smith' ***\n",
                             "AIM: New Session for alice smith/bob\n", "*** DH bob ***",
                             "AIM: New Session for bob/alicesmith\n", "*** DH alicesmith ***"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
}

TEST(OscarFlow, ATextHeldForAPeerThatGoesOfflineReachesTheServer)
{
    OneClient s;
    ASSERT_TRUE(s.server);

    ASSERT_TRUE(Send(*s.client, Flap(2, 1, Snac(4, 6, Icbm(1, "Bob", false) + MessageData("hello")))));
    aimMessage m;
    ASSERT_TRUE(Receive(*s.server, m));  // the request; the text is held
    std::string headers;
    std::string text;
    m.GetHeadersAndText(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoRequest"));
    ASSERT_TRUE(Receive(*s.client, m));
    EXPECT_TRUE(m.Frame().IsSnac(4, 0x0C));  // acknowledged to the client

    // Bob goes offline long before the request would time out: the text
    // leaves at once (no key, so as typed), and the client hears of it.
    ASSERT_TRUE(Send(*s.server, Flap(2, 2, Snac(3, 0x0C, std::string("\3bob", 4) + BE16(0) + BE16(0)))));
    s.server->SetTimeout(3);
    ASSERT_TRUE(Receive(*s.server, m));
    EXPECT_TRUE(m.Frame().IsSnac(4, 6));
    m.GetHeadersAndText(headers, text);
    EXPECT_EQ("hello", text);
    ASSERT_TRUE(Receive(*s.client, m));
    EXPECT_TRUE(m.Frame().IsSnac(3, 0x0C));
}

TEST(OscarFlow, ATwoByteTextBetweenUsersOfTheSystemLeavesEncryptedAndArrivesAsTyped)
{
    TwoAccounts s;
    ASSERT_TRUE(s.LogIn("alice", "bob"));

    const std::string typed = Utf16("secret ") + PRIVET_UTF16 + GRIN_UTF16;
    ASSERT_TRUE(Send(*s.client[0],
                     Flap(2, 1, Snac(4, 6, Icbm(1, "bob", false) + MessageData(typed, 2)))));
    std::string data;
    ASSERT_TRUE(ClientGets(*s.client[1], s.net, "secret " + PRIVET_UTF8 + GRIN_UTF8, &data));
    // Bob's client gets the frame a plain relay would have given it.
    EXPECT_EQ(Snac(4, 7, Icbm(1, "alice", true) + MessageData(typed, 2)), data);

    ExpectNoneInPlain(s.net, {typed, Utf16("secret"), "secret", PRIVET_UTF8});
    const std::vector<std::string> encrypted = EncryptedTexts(s.net);
    ASSERT_EQ(1u, encrypted.size());
    // The encrypted text travels as a two-byte text of ASCII characters (an
    // AIM text reads whole, its hidden block included).
    std::string headers;
    std::string text;
    TextsOf(encrypted[0], headers, text);
    EXPECT_EQ(BE16(2) + BE16(0) + Utf16(text), CharsetAndTextOf(encrypted[0]));
}

TEST(OscarFlow, TextsFromAPeerWithoutTheSystemArriveUnchanged)
{
    OneClient s;
    ASSERT_TRUE(s.server);

    const std::string NUL(1, '\0');
    const std::string texts[] = {
        Snac(4, 7, Icbm(1, "carol", true) +
                       MessageData(Utf16("hi ") + PRIVET_UTF16 + GRIN_UTF16, 2)),
        Snac(4, 7, Icbm(1, "carol", true) + MessageData(Utf16("odd") + NUL, 2)),  // no UTF-16
        Snac(4, 7, Icbm(2, "carol", true) + Rendezvous(ExtendedBlock("hi again" + NUL, Colours()))),
    };
    for (const std::string& sent : texts)
    {
        ASSERT_TRUE(Send(*s.server, Flap(2, 1, sent)));
        aimMessage m;
        ASSERT_TRUE(Receive(*s.client, m));
        EXPECT_EQ(sent, m.Frame().GetData());
    }
}

TEST(OscarFlow, TextsThatCannotLeaveEncryptedAreNotForwardedAndTheLogSaysWhy)
{
    TwoAccounts s;
    ASSERT_TRUE(s.LogInKeyed());

    // 50,000 bytes fit into a frame; encrypted they do not. A two-byte text
    // of odd length cannot be read. The text after them still leaves.
    const std::string longText(50000, 'L');
    ASSERT_TRUE(Send(*s.client[0],
                     Flap(2, 2, Snac(4, 6, Icbm(1, "bob", false) + MessageData(longText)))));
    ASSERT_TRUE(Send(*s.client[0], Flap(2, 3, Snac(4, 6, Icbm(1, "bob", false) +
                                                            MessageData(Utf16("secret") + "!", 2)))));
    ASSERT_TRUE(Send(*s.client[0],
                     Flap(2, 4, Snac(4, 6, Icbm(1, "bob", false) + MessageData("secret 2")))));
    ASSERT_TRUE(ClientGets(*s.client[1], s.net, "secret 2"));

    ExpectNoneInPlain(s.net, {std::string(100, 'L'), "secret", Utf16("secret")});
    EXPECT_EQ(2u, EncryptedTexts(s.net).size());
    const std::string log = s.config.Log();
    EXPECT_NE(std::string::npos, log.find("AIM: text to 'bob' not forwarded: the encrypted text "
                                          "does not fit into the message\n"));
    EXPECT_NE(std::string::npos, log.find("AIM: text not rewritten: the frame would grow to "));
    EXPECT_NE(std::string::npos,
              log.find("AIM: text to 'bob' not forwarded: its text cannot be read\n"));
}

TEST(OscarFlow, EveryTextOfAFrameToAKeyedPeerLeavesSealedOrNotAtAll)
{
    TwoAccounts s;
    ASSERT_TRUE(s.LogInKeyed());

    const std::string NUL(1, '\0');
    const std::string frames[] = {
        // Bob's client reads the text fragment; the two-byte one leaves sealed too.
        Snac(4, 6, Icbm(1, "Bob", false) +
                       Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "secret one") +
                                  Fragment(1, Utf16("secret two"), 2))),
        Snac(4, 6, Icbm(1, "Bob", false) + MessageData("secret early") + MessageData("secret late")),
        // The client's hidden bytes are not carried over; with nothing in
        // front of them nothing leaves.
        Snac(4, 6, Icbm(1, "Bob", false) + MessageData("abc" + NUL + "secret hidden")),
        Snac(4, 6, Icbm(1, "Bob", false) + MessageData(NUL + "secret hidden")),
        Snac(4, 6, Icbm(1, "Bob", false) + MessageData("secret last")),
    };
    unsigned seq = 2;
    for (const std::string& frame : frames)
        ASSERT_TRUE(Send(*s.client[0], Flap(2, seq++, frame)));
    // Bob's relay opens every sealed text, whichever one his client shows.
    const std::pair<std::string, std::vector<std::string>> arriving[] = {
        {"secret one", {"secret one", "secret two"}},
        {"secret late", {"secret early", "secret late"}},
        {"abc", {"abc"}},
        {"secret last", {"secret last"}}};
    for (const auto& [primary, texts] : arriving)
    {
        std::string data;
        ASSERT_TRUE(ClientGets(*s.client[1], s.net, primary, &data)) << primary;
        aimMessage m;
        m.Frame().Build(2, data);
        std::vector<std::string> got;
        for (const oscarTextPart& part : m.Frame().GetTextParts())
            got.push_back(OscarVisibleText(part.text));
        EXPECT_EQ(texts, got);
    }

    ExpectNoneInPlain(s.net, {"secret", Utf16("secret")});
    const std::string log = s.config.Log();
    const std::string withheld =
        "AIM: text to 'bob' not forwarded: it holds nothing but bytes behind a NUL";
    size_t count = 0;
    for (size_t at = log.find(withheld); at != std::string::npos; at = log.find(withheld, at + 1))
        ++count;
    EXPECT_EQ(1u, count);
}

namespace
{

// The system's ICQ service in direct mode, whose server is a login server that
// sends every client on to the scripted BOS server; the BOS server passes the
// clients' texts to each other.
struct IcqService
{
    convnet::ScopedRegistries registries;
    Server login;
    Server bos;
    testnet::ScopedConfig config{Config("icq", login.Port())};
    std::unique_ptr<icqMainConnection, Deleter> listener{StartListener<icqMainConnection>()};
    AccountNetwork net;
    std::unique_ptr<stSocket> client[2];
    std::vector<std::string> atLogin;  // the data of every frame the login server got

    // Account i signs on the way AIM clients do (0x17/6, 0x17/2, and the
    // 0x17/3 reply naming the BOS server), through the system; the BOS server
    // then tells the client its account (unless ownInfo is false). False when
    // a step fails.
    bool SignOn(int i, const std::string& uin, bool ownInfo = true)
    {
        net.account[i] = uin;
        std::unique_ptr<stSocket> first = listener ? Dial(listener->GetListeningPort()) : nullptr;
        std::unique_ptr<stSocket> server = first ? login.Accept() : nullptr;
        if (!server)
            return false;
        const std::string hello("\0\0\0\1", 4);
        const std::string bosAddress = "127.0.0.1:" + std::to_string(bos.Port());
        const std::string cookie = "cookie " + uin;
        const struct
        {
            bool fromClient;
            std::string frame;
        } steps[] = {
            {false, Flap(1, 0x100, hello)},
            {true, Flap(1, 0x200, hello)},
            {true, Flap(2, 0x201, Snac(0x17, 6, Tlv(1, uin)))},
            {false, Flap(2, 0x101, Snac(0x17, 7, BE16(4) + "salt"))},
            {true, Flap(2, 0x202, Snac(0x17, 2, Tlv(1, uin) + Tlv(0x25, std::string(16, 'h'))))},
            {false, Flap(2, 0x102, Snac(0x17, 3, Tlv(1, uin) + Tlv(5, bosAddress) + Tlv(6, cookie)))},
        };
        icqMessage m;
        for (const auto& step : steps)
        {
            if (!Send(step.fromClient ? *first : *server, step.frame) ||
                !Receive(step.fromClient ? *server : *first, m))
                return false;
            if (step.fromClient)
                atLogin.push_back(m.Frame().GetData());
        }
        // The client is sent to the system, not to the BOS server.
        if (!m.IsServerRedirect() || m.GetRedirectAddress() == bosAddress ||
            m.Frame().GetTlvString(6) != cookie)
            return false;
        std::string host;
        unsigned short port = 0;
        if (!ParseHostPort(m.GetRedirectAddress().c_str(), host, port))
            return false;
        first.reset();  // as clients do once they have the reply
        server.reset();

        client[i] = Dial(port);
        net.side[i] = client[i] ? bos.Accept() : nullptr;
        if (!net.side[i] || !Send(*client[i], Flap(1, 1, hello + Tlv(6, cookie))) ||
            !Receive(*net.side[i], m) || m.Frame().GetTlvString(6) != cookie)
            return false;
        return !ownInfo ||
               (Send(*net.side[i], Flap(2, 1, Snac(1, 0x0F, static_cast<char>(uin.size()) + uin +
                                                                BE16(0) + BE16(0)))) &&
                Receive(*client[i], m));
    }

    // Each client hears that the other is online with the system's capability.
    bool Announce()
    {
        icqMessage m;
        for (int i = 0; i < 2; ++i)
        {
            const std::string& other = net.account[1 - i];
            if (!Send(*net.side[i],
                      Flap(2, 2, Snac(3, 0x0B, static_cast<char>(other.size()) + other + BE16(0) +
                                                   BE16(1) + Tlv(0x0D, OSCAR_CAPABILITY_MARKER)))) ||
                !Receive(*client[i], m))
                return false;
        }
        return true;
    }
};

}  // namespace

TEST(OscarFlow, AnIcqClientSigningOnTheAimWayLandsOnTheSystemAndItsTextsLeaveEncrypted)
{
    IcqService s;
    ASSERT_TRUE(s.listener);
    ASSERT_TRUE(s.SignOn(0, "111111"));
    ASSERT_TRUE(s.SignOn(1, "222222"));
    ASSERT_TRUE(s.Announce());

    ASSERT_TRUE(Send(*s.client[0], Flap(2, 2, Snac(4, 6, Icbm(1, "222222", false) +
                                                            MessageData("secret from 111")))));
    ASSERT_TRUE(ClientGets(*s.client[1], s.net, "secret from 111"));
    ASSERT_TRUE(Send(*s.client[1], Flap(2, 2, Snac(4, 6, Icbm(1, "111111", false) +
                                                            MessageData("secret from 222")))));
    ASSERT_TRUE(ClientGets(*s.client[0], s.net, "secret from 222"));

    // Every text of a frame leaves sealed, or the frame does not leave: a
    // plugin text behind a message text; the client's bytes behind a NUL
    // are not carried over.
    const std::string NUL(1, '\0');
    ASSERT_TRUE(Send(*s.client[0],
                     Flap(2, 3, Snac(4, 6, Icbm(2, "222222", false) +
                                               Rendezvous(ExtendedBlock(
                                                   "secret visible" + NUL,
                                                   PluginPart("secret plugin") + Colours(), 0x1A))))));
    ASSERT_TRUE(Send(*s.client[0], Flap(2, 4, Snac(4, 6, Icbm(1, "222222", false) +
                                                            MessageData("abc" + NUL + "secret")))));
    ASSERT_TRUE(Send(*s.client[0], Flap(2, 5, Snac(4, 6, Icbm(1, "222222", false) +
                                                            MessageData("secret last")))));
    ASSERT_TRUE(ClientGets<icqMessage>(*s.client[1], s.net, "secret plugin"));
    ASSERT_TRUE(ClientGets<icqMessage>(*s.client[1], s.net, "abc"));
    ASSERT_TRUE(ClientGets<icqMessage>(*s.client[1], s.net, "secret last"));

    ExpectNoneInPlain(s.net, {"secret"});
    EXPECT_EQ(5u, EncryptedTexts(s.net).size());
    for (const std::string& data : s.atLogin)
        EXPECT_EQ(std::string::npos, data.find("secret"));
}

TEST(OscarFlow, AnIcqAccountIsKnownFromItsLoginReplyBeforeTheServerSaysItAgain)
{
    IcqService s;
    ASSERT_TRUE(s.listener);
    // The BOS server has not yet told 111111's client its own information
    // when 222222's request, addressed to 111111, arrives: the login reply
    // already named the account, so the request is answered.
    ASSERT_TRUE(s.SignOn(0, "111111", false));
    ASSERT_TRUE(s.SignOn(1, "222222"));
    ASSERT_TRUE(s.Announce());

    ASSERT_TRUE(Send(*s.client[1], Flap(2, 2, Snac(4, 6, Icbm(1, "111111", false) +
                                                            MessageData("secret from 222")))));
    ASSERT_TRUE(ClientGets<icqMessage>(*s.client[0], s.net, "secret from 222"));
    ExpectNoneInPlain(s.net, {"secret"});
    EXPECT_EQ(1u, EncryptedTexts(s.net).size());
    EXPECT_NE(std::string::npos, s.config.Log().find("*** Local user is '111111' ***\n"));
}

namespace
{

// Instances of the system for one network, each relaying one account's
// client (alice, bob, carol) to one scripted server that passes texts
// between the accounts.
template <typename L, typename M>
struct Relays
{
    static constexpr bool ICQ = std::is_same<M, icqMessage>::value;
    static constexpr int SIDES = AccountNetwork::SIDES;

    Relays() : config(Config(ICQ ? "icq" : "aim", bos.Port()))
    {
        const char* names[SIDES] = {"alice", "bob", "carol"};
        for (int i = 0; i < SIDES; ++i)
            net.account[i] = names[i];
    }

    // Account i's client connects through a new instance of its relay (the
    // old one stops first) and is told its account and, on ICQ, that every
    // other account runs the system. False when a step fails.
    bool Connect(int i)
    {
        client[i].reset();
        net.side[i].reset();
        relay[i].reset();
        relay[i] = StartListener<L>();
        client[i] = relay[i] ? Dial(relay[i]->GetListeningPort()) : nullptr;
        net.side[i] = client[i] ? bos.Accept() : nullptr;
        if (!net.side[i])
            return false;
        const std::string& name = net.account[i];
        M m;
        if (!Send(*net.side[i], Flap(2, 1, Snac(1, 0x0F, static_cast<char>(name.size()) + name +
                                                              BE16(0) + BE16(0)))) ||
            !Receive(*client[i], m))
            return false;
        for (int j = 0; ICQ && j < SIDES; ++j)
        {
            const std::string& other = net.account[j];
            if (j != i &&
                (!Send(*net.side[i],
                       Flap(2, 2, Snac(3, 0x0B, static_cast<char>(other.size()) + other + BE16(0) +
                                                    BE16(1) + Tlv(0x0D, OSCAR_CAPABILITY_MARKER)))) ||
                 !Receive(*client[i], m)))
                return false;
        }
        return true;
    }

    // Account i's client types a text to account j.
    bool Write(int i, int j, const std::string& text)
    {
        return Send(*client[i],
                    Flap(2, 3, Snac(4, 6, Icbm(1, net.account[j], false) + MessageData(text))));
    }

    // The server tells account i's client that account j left (as when it
    // goes invisible); true once the client has heard it.
    bool Depart(int i, int j)
    {
        const std::string& other = net.account[j];
        if (!Send(*net.side[i], Flap(2, 3, Snac(3, 0x0C, static_cast<char>(other.size()) + other +
                                                              BE16(0) + BE16(0)))))
            return false;
        for (int tries = 0; tries < 40; ++tries)
        {
            net.Run(50);
            M m;
            while (client[i]->WaitForRead(0, 0))
                if (!Receive(*client[i], m) || m.Frame().IsSnac(3, 0x0C))
                    return m.Frame().IsSnac(3, 0x0C);
        }
        return false;
    }

    convnet::ScopedRegistries registries;
    Server bos;
    testnet::ScopedConfig config;
    std::unique_ptr<L, Deleter> relay[SIDES];
    AccountNetwork net;
    std::unique_ptr<stSocket> client[SIDES];
};

// After Alice's and Bob's instances agreed on a key, Bob's side loses its
// conversation (its relay restarts, or it is told that Alice left) while
// Alice's keeps it. Whoever writes first, the next texts both ways leave
// encrypted under a fresh key, and none in plain.
template <typename L, typename M>
void ALostConversationIsNegotiatedAfresh()
{
    const int BOB = 1;
    const int ALICE = 0;
    const struct
    {
        const char* what;
        bool restart;  // else Bob's side is told that Alice left
        int first;     // who writes first afterwards
    } cases[] = {
        {"Bob's relay restarts, Bob writes first", true, BOB},
        {"Bob's relay restarts, Alice writes first", true, ALICE},
        {"Bob hears Alice left, Bob writes first", false, BOB},
        {"Bob hears Alice left, Alice writes first", false, ALICE},
    };
    for (const auto& c : cases)
    {
        Relays<L, M> r;
        ASSERT_TRUE(r.Connect(ALICE)) << c.what;
        ASSERT_TRUE(r.Connect(BOB)) << c.what;
        ASSERT_TRUE(r.Write(BOB, ALICE, "secret 1")) << c.what;
        ASSERT_TRUE(ClientGets<M>(*r.client[ALICE], r.net, "secret 1")) << c.what;
        const std::vector<std::string> agreed = KeyNumsSince(r.net, 0);
        ASSERT_EQ(1u, agreed.size()) << c.what;

        if (c.restart)
            ASSERT_TRUE(r.Connect(BOB)) << c.what;
        else
            ASSERT_TRUE(r.Depart(BOB, ALICE)) << c.what;
        const size_t mark = r.net.received.size();

        std::vector<std::string> expected;
        if (c.first == ALICE)
        {
            // Alice's relay knows of nothing lost: her text leaves under the
            // old key, which Bob's side no longer holds.
            ASSERT_TRUE(r.Write(ALICE, BOB, "secret 2")) << c.what;
            ASSERT_TRUE(ClientGets<M>(*r.client[BOB], r.net, "")) << c.what;
            expected.push_back(agreed[0]);
        }
        ASSERT_TRUE(r.Write(BOB, ALICE, "secret 3")) << c.what;
        ASSERT_TRUE(ClientGets<M>(*r.client[ALICE], r.net, "secret 3")) << c.what;
        ASSERT_TRUE(r.Write(ALICE, BOB, "secret 4")) << c.what;
        ASSERT_TRUE(ClientGets<M>(*r.client[BOB], r.net, "secret 4")) << c.what;

        ExpectNoneInPlain(r.net, {"secret"});
        const std::vector<std::string> keys = KeyNumsSince(r.net, mark);
        ASSERT_EQ(expected.size() + 2, keys.size()) << c.what;
        const std::string fresh = keys.back();
        EXPECT_NE(agreed[0], fresh) << c.what;
        expected.push_back(fresh);
        expected.push_back(fresh);
        EXPECT_EQ(expected, keys) << c.what;
    }
}

}  // namespace

TEST(OscarFlow, ALostAimConversationIsNegotiatedAfresh)
{
    ALostConversationIsNegotiatedAfresh<aimMainConnection, aimMessage>();
}

TEST(OscarFlow, ALostIcqConversationIsNegotiatedAfresh)
{
    ALostConversationIsNegotiatedAfresh<icqMainConnection, icqMessage>();
}

namespace
{

// Alice's instance negotiates with Bob's and with Carol's, a key of its own
// for each; every text leaves encrypted and reaches its reader.
template <typename L, typename M>
void ThreeInstancesNegotiatePairwise()
{
    Relays<L, M> r;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(r.Connect(i));
    const struct
    {
        int from;
        int to;
        const char* text;
    } texts[] = {
        {0, 1, "secret for bob"},
        {0, 2, "secret for carol"},
        {1, 0, "secret from bob"},
        {2, 0, "secret from carol"},
    };
    for (const auto& t : texts)
    {
        ASSERT_TRUE(r.Write(t.from, t.to, t.text)) << t.text;
        ASSERT_TRUE(ClientGets<M>(*r.client[t.to], r.net, t.text)) << t.text;
    }
    ExpectNoneInPlain(r.net, {"secret"});
    const std::vector<std::string> keys = KeyNumsSince(r.net, 0);
    ASSERT_EQ(4u, keys.size());
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(keys[0], keys[2]);
    EXPECT_EQ(keys[1], keys[3]);
}

}  // namespace

TEST(OscarFlow, ThreeAimInstancesNegotiatePairwise)
{
    ThreeInstancesNegotiatePairwise<aimMainConnection, aimMessage>();
}

TEST(OscarFlow, ThreeIcqInstancesNegotiatePairwise)
{
    ThreeInstancesNegotiatePairwise<icqMainConnection, icqMessage>();
}
