// Whole Yahoo sessions on loopback: two clients, each behind its own Yahoo
// listener in direct mode, and a scripted Yahoo server that passes their
// packets to each other. Both ends of the conversation run the system, so
// the texts must cross the server encrypted and reach the clients readable.
#include <atomic>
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
#include "tools/socket.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

const uint32_t LOOPBACK = 0x7F000001;
// A service of the scripted server's own: the client names itself.
const uint16_t SERVICE_HELLO = 87;

struct Deleter
{
    void operator()(stThread* t) const { stThread::StopAndDelete(t); }
};

// Passes text and notice packets to the client that key 5 names, adding the
// sender as key 4 the way the network does, and keeps conference rooms:
// invitations, joins told to the members, texts to every other member.
// Answers a client's hello with its name in service 85. Keeps what it passed
// on.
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
    };
    std::vector<Passed> Log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passed;
    }

    unsigned short port = 0;

private:
    void Run()
    {
        std::vector<std::unique_ptr<stSocket>> connections;
        std::map<std::string, stSocket*> byName;
        std::map<std::string, std::vector<std::string>> rooms;
        while (!stop)
        {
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
                const std::string from = m.GetKey(1);
                if (service == SERVICE_HELLO)
                {
                    byName[from] = sockets[i];
                    Deliver(sockets[i], 85, Pairs({{3, from}}));
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    passed.push_back(Passed{service, from, m.GetKey(14), ControlText(m)});
                }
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
                            Deliver(byName[member], 29,
                                    Pairs({{57, room}, {3, from}, {14, m.GetKey(14)}}));
                }
            }
        }
    }

    static void Deliver(stSocket* to, uint16_t service, const std::string& payload)
    {
        if (to == nullptr)
            return;
        std::string packet = Packet(service, payload);
        to->Write(packet.data(), packet.size());
    }

    stServerSocket listener;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Passed> passed;
};

std::unique_ptr<yahooMainConnection, Deleter> StartListener(int index)
{
    std::unique_ptr<yahooMainConnection, Deleter> listener(
        new yahooMainConnection("127.0.0.1", 0, index, MODE_DIRECT));
    if (!listener->StartThread() ||
        !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
        return nullptr;
    return listener;
}

// A client logged in under its name: dialled, hello sent, name heard back.
std::unique_ptr<stSocket> Login(yahooMainConnection& listener, const std::string& name)
{
    std::unique_ptr<stSocket> s(new stSocket());
    s->SetTimeout(20);
    if (!s->Connect(stIPV4Address(LOOPBACK, listener.GetListeningPort())))
        return nullptr;
    s->SetFlags(ST_SOCKET_WAITALL);
    std::string hello = Packet(SERVICE_HELLO, Pairs({{1, name}}));
    s->Write(hello.data(), hello.size());
    yahooMessage reply;
    if (!reply.Read(s.get(), false) || reply.GetService() != 85 || reply.GetKey(3) != name)
        return nullptr;
    return s;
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

void SendPacket(stSocket& client, uint16_t service, const KeyList& keys)
{
    std::string packet = Packet(service, Pairs(keys));
    client.Write(packet.data(), packet.size());
}

void Type(stSocket& client, const std::string& from, const std::string& to, const std::string& text)
{
    SendPacket(client, 6, {{1, from}, {5, to}, {14, text}});
}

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
    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config(
        "<yahoo><parameters><server>127.0.0.1:" + std::to_string(server.port) +
        "</server></parameters></yahoo>"
        "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>"
        "<colors><dh>#0000DF</dh></colors>");
    ASSERT_TRUE(config.loaded);
    auto aliceListener = StartListener(0);
    auto bobListener = StartListener(1);
    ASSERT_TRUE(aliceListener && bobListener);

    std::unique_ptr<stSocket> alice = Login(*aliceListener, "alice");
    std::unique_ptr<stSocket> bob = Login(*bobListener, "bob");
    ASSERT_TRUE(alice && bob);

    Type(*alice, "alice", "bob", "hello bob");
    EXPECT_EQ("<FADE #0000df>hello bob</FADE>", NextText(*bob));
    Type(*bob, "bob", "alice", "hi alice");
    EXPECT_EQ("<FADE #0000df>hi alice</FADE>", NextText(*alice));

    // On the server the texts were unreadable, and the key was agreed in
    // control texts that the clients never saw.
    bool negotiated = false;
    int texts = 0;
    for (const ScriptedServer::Passed& p : server.Log())
    {
        if (p.control.find("MessageType: CryptoRequest") != std::string::npos)
            negotiated = true;
        if (p.service != 6)
            continue;
        ++texts;
        EXPECT_EQ(std::string::npos, p.text.find("hello bob"));
        EXPECT_EQ(std::string::npos, p.text.find("hi alice"));
        EXPECT_NE(std::string::npos, p.text.find("KeyNum: "));
        EXPECT_NE(std::string::npos, p.text.find("YahooHeaderChecksum: "));
    }
    EXPECT_TRUE(negotiated);
    EXPECT_EQ(2, texts);
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: New Session alice/bob (VornConvID: alice | bob)"));
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: New Session bob/alice (VornConvID: bob | alice)"));
}

TEST(YahooFlow, AConferenceRoomIsEncryptedBetweenItsMembers)
{
    ScriptedServer server;
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config(
        "<yahoo><parameters><server>127.0.0.1:" + std::to_string(server.port) +
        "</server></parameters></yahoo>"
        "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>"
        "<colors><dh>#0000DF</dh></colors>");
    ASSERT_TRUE(config.loaded);
    auto aliceListener = StartListener(0);
    auto bobListener = StartListener(1);
    ASSERT_TRUE(aliceListener && bobListener);
    std::unique_ptr<stSocket> alice = Login(*aliceListener, "alice");
    std::unique_ptr<stSocket> bob = Login(*bobListener, "bob");
    ASSERT_TRUE(alice && bob);

    // Alice invites Bob; Bob joins; Alice hears of the join, which makes her
    // side ask Bob's to encrypt.
    SendPacket(*alice, 24, {{1, "alice"}, {57, "Room"}, {52, "bob"}, {14, "join us"}});
    NextText(*bob, 24);
    SendPacket(*bob, 25, {{1, "bob"}, {57, "Room"}, {3, "bob"}});
    NextText(*alice, 25);

    SendPacket(*alice, 29, {{1, "alice"}, {57, "Room"}, {53, "bob"}, {14, "hello room"}});
    EXPECT_EQ("<FADE #0000df>hello room</FADE>", NextText(*bob, 29));
    SendPacket(*bob, 29, {{1, "bob"}, {57, "Room"}, {53, "alice"}, {14, "hi alice"}});
    EXPECT_EQ("<FADE #0000df>hi alice</FADE>", NextText(*alice, 29));

    int texts = 0, controls = 0;
    for (const ScriptedServer::Passed& p : server.Log())
    {
        if (!p.control.empty())
        {
            ++controls;
            EXPECT_NE(std::string::npos, p.control.find("VornConfID: Room\r\n")) << p.control;
        }
        if (p.service != 29)
            continue;
        ++texts;
        EXPECT_EQ(std::string::npos, p.text.find("hello room"));
        EXPECT_EQ(std::string::npos, p.text.find("hi alice"));
        EXPECT_NE(std::string::npos, p.text.find("KeyNum: "));
    }
    EXPECT_EQ(2, texts);
    EXPECT_GE(controls, 2);
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: Removing 'bob' from the invite list"));
}
