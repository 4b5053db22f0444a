// Whole Yahoo sessions on loopback: two clients, each behind its own Yahoo
// listener in direct mode, and a scripted Yahoo server that passes their
// packets to each other. Both ends of the conversation run the system, so
// the texts must cross the server encrypted and reach the clients readable.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/testnet.h"
#include "engine/yahoo/yahoo_mainconnection.h"
#include "engine/yahoo/yahoo_message.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/mime.h"
#include "tools/socket.h"
#include "tools/timeout.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

const uint32_t LOOPBACK = 0x7F000001;
// Services of the scripted server's own: the client names itself, and is
// answered at once or only after its next packet.
const uint16_t SERVICE_HELLO = 87;
const uint16_t SERVICE_LATE_HELLO = 88;
// A packet the scripted server only keeps: it wakes a quiet session.
const uint16_t SERVICE_POKE = 76;

using testnet::FlowClock;

struct Deleter
{
    void operator()(stThread* t) const { stThread::StopAndDelete(t); }
};

// Passes text and notice packets to the client that key 5 names, adding the
// sender as key 4 the way the network does (the name the connection logged in
// with, else its key 1), and keeps conference rooms: invitations, joins told
// to the members, texts to every other member. Answers a client's hello with
// its name in service 85. Keeps what it passed on, and sends what a test
// gives it.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        listener.Listen(stIPV4Address(LOOPBACK, 0));
        stIPV4Address local;
        listener.GetLocal(local);
        port = local.GetPort();
        worker = std::thread([this] { Run(); });
    }
    ~ScriptedServer()
    {
        stop = true;
        worker.join();
    }

    struct Passed
    {
        uint16_t service;
        std::string from;
        std::string text;
        std::string control;
        std::string bytes;  // the packet as it came
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Passed> Log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passed;
    }
    // The control texts of a kind sent to a recipient so far.
    int Requests(const std::string& kind, const std::string& to)
    {
        int count = 0;
        for (const Passed& p : Log())
            if (GetMimeHeader(p.control, "MessageType") == kind && GetMimeHeader(p.control, "Rcpt") == to)
                ++count;
        return count;
    }
    // A packet for the client logged in under the name.
    void Push(const std::string& to, uint16_t service, const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(mutex);
        outbox.push_back(Outgoing{to, service, payload});
    }

    unsigned short port = 0;

private:
    void Run()
    {
        std::vector<std::unique_ptr<stSocket>> connections;
        std::map<std::string, stSocket*> byName;
        std::map<stSocket*, std::string> names;
        std::map<stSocket*, std::string> lateHellos;
        std::map<std::string, std::vector<std::string>> rooms;
        while (!stop)
        {
            std::vector<Outgoing> pushed;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pushed.swap(outbox);
            }
            for (const Outgoing& o : pushed)
                Deliver(byName[o.to], o.service, o.payload);

            std::unique_ptr<stSocket> s = listener.Accept(connections.empty() ? 20 : 0);
            if (s)
            {
                s->SetTimeout(5);
                s->SetFlags(ST_SOCKET_WAITALL);
                connections.push_back(std::move(s));
            }
            std::vector<stSocket*> sockets;
            for (auto& c : connections)
                sockets.push_back(c.get());
            std::vector<bool> readable;
            if (sockets.empty() || !stSocket::WaitForReadAny(sockets, 20, &readable))
                continue;
            for (size_t i = 0; i < sockets.size(); ++i)
            {
                if (!readable[i])
                    continue;
                yahooMessage m;
                if (!m.Read(sockets[i], true))
                    continue;
                const uint16_t service = m.GetService();
                if (service == SERVICE_HELLO || service == SERVICE_LATE_HELLO)
                {
                    byName[m.GetKey(1)] = sockets[i];
                    names[sockets[i]] = m.GetKey(1);
                    if (service == SERVICE_HELLO)
                        Deliver(sockets[i], 85, Pairs({{3, m.GetKey(1)}}));
                    else
                        lateHellos[sockets[i]] = m.GetKey(1);
                    continue;
                }
                const std::string from = names.count(sockets[i]) ? names[sockets[i]] : m.GetKey(1);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    passed.push_back(Passed{service, from, m.GetKey(14), ControlText(m), m.BuildPacket(),
                                            std::chrono::steady_clock::now()});
                }
                Route(m, from, byName, rooms);
                auto late = lateHellos.find(sockets[i]);
                if (late != lateHellos.end())
                {
                    Deliver(sockets[i], 85, Pairs({{3, late->second}}));
                    lateHellos.erase(late);
                }
            }
        }
    }

    // Passes a packet on as the network would.
    static void Route(yahooMessage& m, const std::string& from, std::map<std::string, stSocket*>& byName,
                      std::map<std::string, std::vector<std::string>>& rooms)
    {
        const uint16_t service = m.GetService();
        if (service == 6 || service == 77)
        {
            // To the recipient, naming the sender.
            auto to = byName.find(m.GetKey(5));
            m.SetKey(4, from);
            if (to != byName.end())
                Deliver(to->second, service, m.GetPayload());
        }
        else if (service == 24)
        {
            // The inviter is in the room; the invitees hear of it.
            const std::string room = m.GetKey(57);
            rooms[room].push_back(from);
            for (int n = 0; !m.GetInvitee(n).empty(); ++n)
            {
                auto to = byName.find(m.GetInvitee(n));
                if (to != byName.end())
                    Deliver(to->second, 24, Pairs({{57, room}, {50, from}}));
            }
        }
        else if (service == 25)
        {
            // A join is told to those already in the room.
            const std::string room = m.GetKey(57);
            for (const std::string& member : rooms[room])
                Deliver(byName[member], 25, Pairs({{57, room}, {53, from}}));
            rooms[room].push_back(from);
        }
        else if (service == 29)
        {
            // A conference text goes to every other member.
            const std::string room = m.GetKey(57);
            for (const std::string& member : rooms[room])
                if (member != from)
                    Deliver(byName[member], 29, Pairs({{57, room}, {3, from}, {14, m.GetKey(14)}}));
        }
    }

    static void Deliver(stSocket* to, uint16_t service, const std::string& payload)
    {
        if (to == nullptr)
            return;
        std::string packet = Packet(service, payload);
        to->Write(packet.data(), packet.size());
    }

    struct Outgoing
    {
        std::string to;
        uint16_t service;
        std::string payload;
    };

    stServerSocket listener;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Passed> passed;
    std::vector<Outgoing> outbox;
};

// Alice's and Bob's sessions reach the scripted server; their control texts
// leave at once.
std::string FlowConfig(const ScriptedServer& server)
{
    return "<yahoo><parameters><server>127.0.0.1:" + std::to_string(server.port) +
           "</server></parameters></yahoo>"
           "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>"
           "<colors><dh>#0000DF</dh></colors>";
}

std::unique_ptr<yahooMainConnection, Deleter> StartListener(int index)
{
    std::unique_ptr<yahooMainConnection, Deleter> listener(
        new yahooMainConnection("127.0.0.1", 0, index, MODE_DIRECT));
    if (!listener->StartThread() ||
        !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
        return nullptr;
    return listener;
}

// A client dialled to a port: a listener's, or the scripted server's own.
std::unique_ptr<stSocket> Dial(unsigned short port)
{
    std::unique_ptr<stSocket> s(new stSocket());
    s->SetTimeout(20);
    if (!s->Connect(stIPV4Address(LOOPBACK, port)))
        return nullptr;
    s->SetFlags(ST_SOCKET_WAITALL);
    return s;
}

void SendPacket(stSocket& client, uint16_t service, const KeyList& keys)
{
    std::string packet = Packet(service, Pairs(keys));
    client.Write(packet.data(), packet.size());
}

// A client logged in under its name: dialled, hello sent, name heard back.
std::unique_ptr<stSocket> Login(unsigned short port, const std::string& name)
{
    std::unique_ptr<stSocket> s = Dial(port);
    if (!s)
        return nullptr;
    SendPacket(*s, SERVICE_HELLO, {{1, name}});
    yahooMessage reply;
    if (!reply.Read(s.get(), false) || reply.GetService() != 85 || reply.GetKey(3) != name)
        return nullptr;
    return s;
}

std::unique_ptr<stSocket> Login(yahooMainConnection& listener, const std::string& name)
{
    return Login(listener.GetListeningPort(), name);
}

// The text of the next packet of the service that the client receives; ""
// when none comes within the socket's timeout.
std::string NextText(stSocket& client, uint16_t service = 6)
{
    for (;;)
    {
        yahooMessage m;
        if (!m.Read(&client, false))
            return std::string();
        if (m.GetService() == service)
            return m.GetKey(14);
    }
}

void Type(stSocket& client, const std::string& from, const std::string& to, const std::string& text)
{
    SendPacket(client, 6, {{1, from}, {5, to}, {14, text}});
}

// No packet that reached the scripted server holds any of the words in plain,
// whatever its service and wherever in the packet.
void ExpectNeverInPlain(ScriptedServer& server, const std::vector<std::string>& words)
{
    for (const ScriptedServer::Passed& p : server.Log())
        for (const std::string& word : words)
            EXPECT_EQ(std::string::npos, p.bytes.find(word)) << word << " in service " << p.service;
}

// Alice and Bob, each behind a listener of the system and logged in through
// the scripted server.
struct TwoUsers
{
    TwoUsers() : config(FlowConfig(server)), aliceListener(StartListener(0)), bobListener(StartListener(1))
    {
        if (aliceListener && bobListener)
        {
            alice = Login(*aliceListener, "alice");
            bob = Login(*bobListener, "bob");
        }
    }
    bool Ok() const { return config.loaded && alice && bob; }

    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config;
    std::unique_ptr<yahooMainConnection, Deleter> aliceListener;
    std::unique_ptr<yahooMainConnection, Deleter> bobListener;
    std::unique_ptr<stSocket> alice;
    std::unique_ptr<stSocket> bob;
};

}  // namespace

TEST(YahooListener, EachServiceMakesYahooSessions)
{
    yahooMainConnection first("127.0.0.1", 5050, 0, MODE_DIRECT);
    yahooMainConnection second("127.0.0.1", 5051, 1, MODE_SOCKS4);
    std::string name, bind;
    int index = -1, mode = -1;
    unsigned short port = 0;
    second.GetServiceInfo(name, index, mode, bind, port);
    EXPECT_EQ("YAHOO", first.GetServiceName());
    EXPECT_EQ("YAHOO", name);
    EXPECT_EQ(1, index);
    EXPECT_EQ(MODE_SOCKS4, mode);
    EXPECT_EQ(5051, port);

    seSessionConnection* session = first.CreateSessionConnection(&first, nullptr);
    EXPECT_NE(nullptr, dynamic_cast<yahooSessionConnection*>(session));
    EXPECT_EQ("YAHOO", session->GetServiceName());
    stThread::StopAndDelete(session);
}

TEST(YahooFlow, TwoUsersOfTheSystemTalkEncryptedThroughAScriptedServer)
{
    TwoUsers t;
    ASSERT_TRUE(t.Ok());
    Type(*t.alice, "alice", "bob", "hello tulip");
    EXPECT_EQ("<FADE #0000df>hello tulip</FADE>", NextText(*t.bob));
    Type(*t.bob, "bob", "alice", "hi orchid");
    EXPECT_EQ("<FADE #0000df>hi orchid</FADE>", NextText(*t.alice));
    // What a client puts behind a NUL cannot be sealed: such a text is not
    // forwarded at all, and the next one still is.
    Type(*t.alice, "alice", "bob", std::string("\0lily", 5));
    Type(*t.alice, "alice", "bob", std::string("hi\0iris", 7));
    Type(*t.alice, "alice", "bob", "after");
    EXPECT_EQ("<FADE #0000df>after</FADE>", NextText(*t.bob));

    // On the server the texts were unreadable, and the key was agreed in
    // control texts that the clients never saw.
    bool negotiated = false;
    int texts = 0;
    for (const ScriptedServer::Passed& p : t.server.Log())
    {
        if (p.control.find("MessageType: CryptoRequest") != std::string::npos)
            negotiated = true;
        if (p.service != 6)
            continue;
        ++texts;
        EXPECT_NE(std::string::npos, p.text.find("KeyNum: "));
        EXPECT_NE(std::string::npos, p.text.find("YahooHeaderChecksum: "));
    }
    EXPECT_TRUE(negotiated);
    EXPECT_EQ(3, texts);
    ExpectNeverInPlain(t.server, {"tulip", "orchid", "lily", "iris", "after"});
    const std::string log = t.config.Log();
    const std::string withheld = "YAHOO: text to 'bob' not forwarded: it holds a NUL";
    const size_t first = log.find(withheld);
    EXPECT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, log.find(withheld, first + 1));
    EXPECT_NE(std::string::npos, t.config.Log().find("Yahoo: New Session alice/bob (VornConvID: alice | bob)"));
    EXPECT_NE(std::string::npos, t.config.Log().find("Yahoo: New Session bob/alice (VornConvID: bob | alice)"));
}

TEST(YahooFlow, AConferenceRoomIsEncryptedBetweenItsMembers)
{
    TwoUsers t;
    ASSERT_TRUE(t.Ok());

    // Alice invites Bob; Bob joins; Alice hears of the join, which makes her
    // side ask Bob's to encrypt.
    SendPacket(*t.alice, 24, {{1, "alice"}, {57, "Room"}, {52, "bob"}, {14, "join us"}});
    NextText(*t.bob, 24);
    SendPacket(*t.bob, 25, {{1, "bob"}, {57, "Room"}, {3, "bob"}});
    NextText(*t.alice, 25);

    SendPacket(*t.alice, 29, {{1, "alice"}, {57, "Room"}, {53, "bob"}, {14, "hello tulip"}});
    EXPECT_EQ("<FADE #0000df>hello tulip</FADE>", NextText(*t.bob, 29));
    SendPacket(*t.bob, 29, {{1, "bob"}, {57, "Room"}, {53, "alice"}, {14, "hi orchid"}});
    EXPECT_EQ("<FADE #0000df>hi orchid</FADE>", NextText(*t.alice, 29));

    int texts = 0, controls = 0;
    for (const ScriptedServer::Passed& p : t.server.Log())
    {
        if (!p.control.empty())
        {
            ++controls;
            EXPECT_NE(std::string::npos, p.control.find("VornConfID: Room\r\n")) << p.control;
        }
        if (p.service != 29)
            continue;
        ++texts;
        EXPECT_NE(std::string::npos, p.text.find("KeyNum: "));
    }
    EXPECT_EQ(2, texts);
    EXPECT_GE(controls, 2);
    // The invitation's own text is the one typed text that is carried in
    // plain.
    ExpectNeverInPlain(t.server, {"tulip", "orchid"});
    EXPECT_NE(std::string::npos, t.config.Log().find("Yahoo: Removing 'bob' from the invite list"));
    // Bob was asked once, when he joined; Alice's first text asked nothing.
    EXPECT_EQ(1, t.server.Requests("CryptoRequest", "bob") + t.server.Requests("MultiCryptoRequest", "bob"));
}

TEST(YahooFlow, AConferenceOfThreeUsersOfTheSystemIsEncryptedBetweenAllOfThem)
{
    TwoUsers t;
    ASSERT_TRUE(t.Ok());
    auto carolListener = StartListener(2);
    ASSERT_TRUE(carolListener);
    std::unique_ptr<stSocket> carol = Login(*carolListener, "carol");
    ASSERT_TRUE(carol);
    std::map<std::string, stSocket*> clients = {{"alice", t.alice.get()}, {"bob", t.bob.get()},
                                                {"carol", carol.get()}};

    // Alice invites both; Bob joins, then Carol, who is handed the room's key.
    SendPacket(*t.alice, 24, {{1, "alice"}, {57, "Room"}, {52, "bob"}, {52, "carol"}});
    NextText(*t.bob, 24);
    NextText(*carol, 24);
    SendPacket(*t.bob, 25, {{1, "bob"}, {57, "Room"}, {3, "bob"}});
    NextText(*t.alice, 25);
    SendPacket(*carol, 25, {{1, "carol"}, {57, "Room"}, {3, "carol"}});
    ASSERT_TRUE(testnet::WaitUntil([&] {
        for (const ScriptedServer::Passed& p : t.server.Log())
            if (p.from == "carol" && GetMimeHeader(p.control, "DH-MessageType") == "State")
                return true;
        return false;
    }, 15000));

    for (const auto& from : clients)
    {
        KeyList text = {{1, from.first}, {57, "Room"}};
        for (const auto& to : clients)
            if (to.first != from.first)
                text.emplace_back(53, to.first);
        text.emplace_back(14, "lily from " + from.first);
        SendPacket(*from.second, 29, text);
        for (const auto& to : clients)
        {
            if (to.first == from.first)
                continue;
            EXPECT_EQ("<FADE #0000df>lily from " + from.first + "</FADE>", NextText(*to.second, 29))
                << from.first << " to " << to.first;
        }
    }
    ExpectNeverInPlain(t.server, {"lily"});
}

TEST(YahooFlow, TextsToAPeerWithoutTheSystemReachTheServerByteForByte)
{
    FlowClock clock;
    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config(FlowConfig(server));
    ASSERT_TRUE(config.loaded);
    auto aliceListener = StartListener(0);
    ASSERT_TRUE(aliceListener);
    std::unique_ptr<stSocket> alice = Login(*aliceListener, "alice");
    std::unique_ptr<stSocket> bob = Login(server.port, "bob");  // no system on his side
    ASSERT_TRUE(alice && bob);

    const std::string typed[] = {
        Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, "para one\r\n\r\npara two"}, {97, "1"}})),
        Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, "\r\nhello"}, {63, ";0"}})),
        Packet(77, Pairs({{5, "bob"}, {1, "alice"}, {13, "1"}, {49, "IMVIRONMENT"}})),
    };
    for (const std::string& packet : typed)
        alice->Write(packet.data(), packet.size());

    // Bob's side is asked and never answers; once the wait is over the texts
    // leave as Alice's client wrote them.
    ASSERT_TRUE(clock.AdvanceUntil([&] { return server.Requests("CryptoRequest", "bob") == 1; }));
    clock.Advance(13);
    SendPacket(*alice, SERVICE_POKE, {{1, "alice"}});
    std::vector<std::string> passed;
    ASSERT_TRUE(testnet::WaitUntil([&] {
        passed.clear();
        for (const ScriptedServer::Passed& p : server.Log())
            if (p.control.empty() && p.service != SERVICE_POKE)
                passed.push_back(p.bytes);
        return passed.size() == 3;
    }, 8000));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(typed[i] == passed[i]) << i;
}

TEST(YahooFlow, ATextSentBeforeTheLoginAnswerLeavesEncrypted)
{
    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config(FlowConfig(server));
    ASSERT_TRUE(config.loaded);
    auto aliceListener = StartListener(0);
    auto bobListener = StartListener(1);
    ASSERT_TRUE(aliceListener && bobListener);
    std::unique_ptr<stSocket> bob = Login(*bobListener, "bob");
    ASSERT_TRUE(bob);

    // Alice's client types before the server has answered her login: her
    // side learns her name only after it asked Bob's.
    std::unique_ptr<stSocket> alice = Dial(aliceListener->GetListeningPort());
    ASSERT_TRUE(alice);
    SendPacket(*alice, SERVICE_LATE_HELLO, {{1, "alice"}});
    Type(*alice, "alice", "bob", "hello tulip");

    EXPECT_EQ("<FADE #0000df>hello tulip</FADE>", NextText(*bob));
    int texts = 0;
    for (const ScriptedServer::Passed& p : server.Log())
    {
        if (p.service != 6)
            continue;
        ++texts;
        EXPECT_NE(std::string::npos, p.text.find("KeyNum: "));
    }
    EXPECT_EQ(1, texts);
    ExpectNeverInPlain(server, {"tulip"});
}

TEST(YahooFlow, AStatusPacketNamingTwoContactsEndsBothConversations)
{
    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config(FlowConfig(server));
    ASSERT_TRUE(config.loaded);
    auto aliceListener = StartListener(0);
    ASSERT_TRUE(aliceListener);
    std::unique_ptr<stSocket> alice = Login(*aliceListener, "alice");
    std::unique_ptr<stSocket> bob = Login(server.port, "bob");
    std::unique_ptr<stSocket> carol = Login(server.port, "carol");
    ASSERT_TRUE(alice && bob && carol);

    Type(*alice, "alice", "bob", "hi bob");
    Type(*alice, "alice", "carol", "hi carol");
    ASSERT_TRUE(testnet::WaitUntil([&] {
        return server.Requests("CryptoRequest", "bob") == 1 && server.Requests("CryptoRequest", "carol") == 1;
    }));

    // Both went offline: both conversations end, and the next text to each
    // asks anew.
    server.Push("alice", 1, Pairs({{7, "bob"}, {10, "0"}, {7, "carol"}, {10, "0"}}));
    ASSERT_TRUE(testnet::WaitUntil([&] {
        return config.Log().find("Yahoo: Session closed for alice/carol") != std::string::npos;
    }));
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: Session closed for alice/bob (VornConvID: alice | bob)"));
    Type(*alice, "alice", "bob", "again");
    Type(*alice, "alice", "carol", "again");
    EXPECT_TRUE(testnet::WaitUntil([&] {
        return server.Requests("CryptoRequest", "bob") == 2 && server.Requests("CryptoRequest", "carol") == 2;
    }));
}

TEST(YahooFlow, ALongJoinListIsSpacedOutWhileTheSessionRelaysAndStopsAtOnce)
{
    TwoUsers t;
    ASSERT_TRUE(t.Ok());
    ScriptedServer& server = t.server;
    stSocket* alice = t.alice.get();
    std::unique_ptr<stSocket> carol = Login(server.port, "carol");  // no system on her side
    ASSERT_TRUE(carol);

    // Alice invites Bob and 99 more. Bob joins, and Alice's side asks him;
    // the others join before that negotiation is over, and wait in the join
    // list until it is.
    KeyList invite = {{1, "alice"}, {57, "Room"}, {52, "bob"}};
    for (int i = 0; i < 99; ++i)
        invite.emplace_back(52, "u" + std::to_string(i));
    SendPacket(*alice, 24, invite);
    NextText(*t.bob, 24);
    SendPacket(*t.bob, 25, {{1, "bob"}, {57, "Room"}, {3, "bob"}});
    ASSERT_TRUE(testnet::WaitUntil([&] { return server.Requests("CryptoRequest", "bob") == 1; }));
    for (int i = 0; i < 99; ++i)
        server.Push("alice", 25, Pairs({{57, "Room"}, {53, "u" + std::to_string(i)}}));
    auto asked = [&] {
        int count = 0;
        for (int i = 0; i < 99; ++i)
            count += server.Requests("MultiCryptoRequest", "u" + std::to_string(i));
        return count;
    };
    ASSERT_TRUE(testnet::WaitUntil([&] { return asked() >= 2; }, 15000));

    // Meanwhile the session relays: a text reaches Alice's client at once,
    // and her first text to Carol asks Carol's side within its own pacing.
    server.Push("alice", 6, Pairs({{5, "alice"}, {4, "dave"}, {14, "from dave"}}));
    EXPECT_NE(std::string::npos, NextText(*alice).find("from dave"));
    Type(*alice, "alice", "carol", "hi carol");
    EXPECT_TRUE(testnet::WaitUntil([&] { return server.Requests("CryptoRequest", "carol") == 1; }, 1500));
    const int askedMeanwhile = asked();
    EXPECT_LT(askedMeanwhile, 20);

    // On the wire the join requests keep their spacing.
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const ScriptedServer::Passed& p : server.Log())
        if (GetMimeHeader(p.control, "MessageType") == "MultiCryptoRequest" &&
            GetMimeHeader(p.control, "Rcpt").compare(0, 1, "u") == 0)
            times.push_back(p.at);
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 400)
            << i;

    // A stop in the middle of the list ends the session at once.
    const std::chrono::steady_clock::time_point stop = std::chrono::steady_clock::now();
    t.aliceListener.reset();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop)
                  .count(),
              1000);
    EXPECT_LT(asked(), 99);
}

TEST(YahooFlow, GoingInvisibleEndsAKeyedConversationOnBothSidesAndTheNextTextNegotiatesAnew)
{
    TwoUsers t;
    ASSERT_TRUE(t.Ok());
    Type(*t.alice, "alice", "bob", "tulip one");
    EXPECT_NE(std::string::npos, NextText(*t.bob).find("tulip one"));

    // Bob's side hears that the conversation ended and forgets its key.
    SendPacket(*t.alice, 197, {{13, "2"}});
    ASSERT_TRUE(testnet::WaitUntil([&] {
        return t.config.Log().find("Yahoo: SessionEnd message for bob/alice") != std::string::npos;
    }));

    Type(*t.alice, "alice", "bob", "tulip two");
    EXPECT_NE(std::string::npos, NextText(*t.bob).find("tulip two"));
    EXPECT_EQ(2, t.server.Requests("CryptoRequest", "bob"));
    ExpectNeverInPlain(t.server, {"tulip"});
}
