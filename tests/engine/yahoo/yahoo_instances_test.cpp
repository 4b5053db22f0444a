// Two and three instances of the relay, driven by hand on the test's clock and
// joined by a network that passes their packets as the Yahoo server would:
// real negotiations, and what strangers on the network can make the relay do.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/mime.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

// The texts of a service the user's client was given since the last look, in
// order, without the colour the relay wraps them in.
std::vector<std::string> Shown(Network& net, const std::string& name, uint16_t service)
{
    std::vector<std::string> texts;
    for (const auto& m : net.TakeClientPackets(name))
    {
        if (m->GetService() != service)
            continue;
        std::string text = m->GetKey(14);
        const size_t open = text.compare(0, 6, "<FADE ") == 0 ? text.find('>') : std::string::npos;
        if (open != std::string::npos && text.size() >= open + 8 &&
            text.compare(text.size() - 7, 7, "</FADE>") == 0)
            text = text.substr(open + 1, text.size() - open - 8);
        texts.push_back(text);
    }
    return texts;
}

const std::string CONTROL_HEAD = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";
const std::string CONTROL_TAIL = "Via: VornServer for Linux 2.2.1.0\r\n\r\n";

// A control text from a user without an instance (a stranger) to one with.
void ControlFrom(Network& net, const std::string& from, const std::string& to, const std::string& control)
{
    net.ServerSends(to, 77, {{5, to}, {4, from}, {14, ""}, {63, ";VORN\r\n" + control}, {49, "IMVIRONMENT"}});
}

std::string KeyRequest(const std::string& to, const std::string& asym, const std::string& room = "")
{
    return CONTROL_HEAD + "Rcpt: " + to + "\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: " + asym +
           "\r\nSymmetricCipher: AES-128;\r\n" + (room.empty() ? "" : "VornConfID: " + room + "\r\n") +
           CONTROL_TAIL;
}

// Instances on a network, on the test's clock, with the configured messages
// given.
struct Instances
{
    explicit Instances(const std::string& messages = std::string())
        : config(messages, std::string(), "<allowunderlayervornflow>0</allowunderlayervornflow>")
    {
        net.clock = &clock;
    }

    // Alice and Bob, each behind an instance, agreed on a key over a first
    // text.
    void Agreed()
    {
        net.Add("alice");
        net.Add("bob");
        net.Type("alice", "bob", "tulip one");
        net.Run();
        ASSERT_EQ(std::vector<std::string>{"tulip one"}, Shown(net, "bob", 6));
        ASSERT_EQ(CRYPTO_LEVEL_DH, net["alice"].FindConversation("alice | bob")->negotiatedLevel);
    }

    // A room that the first user opens, inviting the others, who join one
    // after the other; each join is given time to negotiate.
    void Room(const std::vector<std::string>& names, const std::string& room = "Room")
    {
        for (const std::string& name : names)
            net.Add(name);
        KeyList invite = {{1, names[0]}, {57, room}};
        for (size_t i = 1; i < names.size(); ++i)
            invite.emplace_back(52, names[i]);
        net.ClientSends(names[0], 24, invite);
        net.Run(1);
        for (size_t i = 1; i < names.size(); ++i)
        {
            net.ClientSends(names[i], 25, {{1, names[i]}, {57, room}, {3, names[i]}});
            net.Run(15);
        }
        for (const std::string& name : names)
            net.TakeClientPackets(name);
    }

    // What passed to a user from the given point of the record on: the
    // kinds of the control texts, "text" for anything else.
    std::vector<std::string> KindsTo(const std::string& to, size_t from)
    {
        std::vector<std::string> kinds;
        for (size_t i = from; i < net.passed.size(); ++i)
            if (net.passed[i].to == to)
                kinds.push_back(KindOf(net.passed[i]));
        return kinds;
    }

    static std::string KindOf(const Network::Passed& p)
    {
        return p.control.empty() ? std::string("text")
                                 : GetMimeHeader(p.control, "MessageType") +
                                       GetMimeHeader(p.control, "DH-MessageType");
    }

    // What a user sent from the given point of the record on, as the kind
    // and the recipient of each packet.
    std::vector<std::string> KindsFrom(const std::string& from, size_t mark)
    {
        std::vector<std::string> kinds;
        for (size_t i = mark; i < net.passed.size(); ++i)
            if (net.passed[i].from == from)
                kinds.push_back(KindOf(net.passed[i]) + " to " + net.passed[i].to);
        return kinds;
    }

    // No packet that passed the network holds the word.
    void ExpectNeverInPlain(const std::string& word)
    {
        for (const Network::Passed& p : net.passed)
            EXPECT_EQ(std::string::npos, p.bytes.find(word)) << word << " from " << p.from << " to " << p.to;
    }

    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;
    Network net;
};

class YahooInstances : public ::testing::Test, public Instances
{
};

TEST_F(YahooInstances, TwoInstancesAgreeAndTheirTextsCrossEncrypted)
{
    net.Add("alice");
    net.Add("bob");
    net.Type("alice", "bob", "tulip one");
    net.Run();
    EXPECT_EQ(std::vector<std::string>{"tulip one"}, Shown(net, "bob", 6));
    net.Type("bob", "alice", "orchid two");
    net.Run(2);
    EXPECT_EQ(std::vector<std::string>{"orchid two"}, Shown(net, "alice", 6));
    EXPECT_EQ(1, net.Controls("CryptoRequest", "bob"));
    EXPECT_EQ(CRYPTO_LEVEL_DH, net["alice"].FindConversation("alice | bob")->negotiatedLevel);
    EXPECT_EQ(CRYPTO_LEVEL_DH, net["bob"].FindConversation("bob | alice")->negotiatedLevel);
    ExpectNeverInPlain("tulip");
    ExpectNeverInPlain("orchid");
}

TEST_F(YahooInstances, AfterOneSideRestartedTheNextTextsNegotiateAfreshAndLeaveEncrypted)
{
    Agreed();
    net.Add("bob");  // his relay starts anew, without the conversation
    net.Type("bob", "alice", "orchid one");
    net.Run();
    EXPECT_EQ(std::vector<std::string>{"orchid one"}, Shown(net, "alice", 6));
    net.Type("alice", "bob", "tulip two");
    net.Run(2);
    EXPECT_EQ(std::vector<std::string>{"tulip two"}, Shown(net, "bob", 6));
    EXPECT_EQ(1, net.Controls("CryptoRequest", "alice"));
    ExpectNeverInPlain("orchid");
    ExpectNeverInPlain("tulip");
}

TEST(YahooRooms, RoomsOfTwoAndThreeInstancesAgree)
{
    for (size_t members = 2; members <= 3; ++members)
    {
        Instances t;
        std::vector<std::string> names = {"alice", "bob", "carol"};
        names.resize(members);
        t.Room(names);
        for (const std::string& name : names)
        {
            yahooSessionData* room = t.net[name].FindConference("Room");
            ASSERT_NE(nullptr, room) << name;
            EXPECT_EQ(CRYPTO_LEVEL_DH, room->negotiatedLevel) << members << " members, " << name;
        }

        for (const std::string& from : names)
        {
            KeyList text = {{1, from}, {57, "Room"}};
            for (const std::string& to : names)
                if (to != from)
                    text.emplace_back(53, to);
            text.emplace_back(14, "lily from " + from);
            t.net.ClientSends(from, 29, text);
            t.net.Run(2);
            for (const std::string& to : names)
            {
                if (to == from)
                    continue;
                EXPECT_EQ(std::vector<std::string>{"lily from " + from}, Shown(t.net, to, 29))
                    << members << " members, " << from << " to " << to;
            }
        }
        t.ExpectNeverInPlain("lily");
    }
}

TEST(YahooRooms, AMembersRepeatedKeyExchangeIsAnsweredOnceUntilTheMemberLeaves)
{
    Instances t;
    Network& net = t.net;
    t.Room({"alice", "bob", "carol"});
    std::string exchange;
    for (const Network::Passed& p : net.passed)
        if (p.from == "carol" && p.to == "alice" &&
            GetMimeHeader(p.control, "DH-MessageType") == "PublicKeyExchange")
            exchange = p.control;
    ASSERT_FALSE(exchange.empty());
    auto repeat = [&] {
        net.ServerSends("alice", 77, {{5, "alice"}, {4, "carol"}, {14, ""}, {63, ";VORN\r\n" + exchange},
                                      {49, "IMVIRONMENT"}});
    };

    // Again and again: not a word more from Alice's side.
    size_t mark = net.passed.size();
    for (int i = 0; i < 5; ++i)
        repeat();
    net.Run(3);
    EXPECT_TRUE(t.KindsFrom("alice", mark).empty());

    // Once Carol has left and joined again, her key exchange is a
    // newcomer's: answered once, with the key and one confirmation.
    mark = net.passed.size();
    net.ServerSends("alice", 27, {{57, "Room"}, {56, "carol"}});
    net.ServerSends("alice", 25, {{57, "Room"}, {53, "carol"}});
    for (int i = 0; i < 3; ++i)
        repeat();
    net.Run(3);
    EXPECT_EQ((std::vector<std::string>{"SessionKey to carol", "State to bob", "State to carol"}),
              t.KindsFrom("alice", mark));
}

TEST_F(YahooInstances, AnEndedConversationSaysGoodbyeOnlyWhenTheLocalUserGoesInvisibleOrItExpires)
{
    struct Case
    {
        const char* what;
        std::function<void(Instances&)> end;
        std::vector<std::string> toBob;
    };
    const Case cases[] = {
        {"the server says bob signed off",
         [](Instances& t) { t.net.ServerSends("alice", 2, {{7, "bob"}, {10, "0"}}); }, {}},
        {"the server says bob signed on",
         [](Instances& t) { t.net.ServerSends("alice", 1, {{7, "bob"}, {10, "0"}}); }, {}},
        {"alice goes invisible", [](Instances& t) { t.net.ClientSends("alice", 197, {{13, "2"}}); },
         {"SessionClosed"}},
        {"the conversation expires", [](Instances& t) { t.net.Run(YAHOO_IDLE_TIMEOUT); },
         {"SessionClosed"}},
    };
    for (const Case& k : cases)
    {
        Instances t;
        t.Agreed();
        const size_t mark = t.net.passed.size();
        k.end(t);
        t.net.Run();
        EXPECT_EQ(nullptr, t.net["alice"].FindConversation("alice | bob")) << k.what;
        EXPECT_EQ(k.toBob, t.KindsTo("bob", mark)) << k.what;

        // Alice's next text asks anew, and leaves encrypted.
        t.net.Type("alice", "bob", "tulip two");
        t.net.Run();
        EXPECT_EQ(std::vector<std::string>{"tulip two"}, Shown(t.net, "bob", 6)) << k.what;
        t.ExpectNeverInPlain("tulip");
    }
}

TEST_F(YahooInstances, TextsHeldBehindANegotiationTextThatNeverLeavesAreNotSent)
{
    struct Case
    {
        const char* what;
        std::function<void(Network&)> end;
        std::vector<std::string> toBob;
    };
    const Case cases[] = {
        {"the server says bob signed off", [](Network& n) { n.ServerSends("alice", 2, {{7, "bob"}}); }, {}},
        {"alice goes invisible", [](Network& n) { n.ClientSends("alice", 197, {{13, "2"}}); },
         {"SessionClosed"}},
    };
    for (const Case& k : cases)
    {
        Instances t;
        Network& net = t.net;
        net.Add("alice");
        net.Add("bob");
        // Bob's key exchange reaches Alice late, together with his
        // confirmation: her side has the key while its own confirmation
        // still waits its turn, and her texts wait behind it.
        net.hold = [](const Network::Passed& p) {
            return p.from == "bob" && GetMimeHeader(p.control, "DH-MessageType") == "PublicKeyExchange";
        };
        net.Type("alice", "bob", "tulip one");
        for (int i = 0; i < 10 && net.Controls("State", "alice") == 0; ++i)
        {
            t.clock.Advance(1);
            net.Step();
        }
        net.hold = nullptr;
        net.Release();
        net.Type("alice", "bob", "tulip two");
        net.Step();
        yahooSessionData* c = net["alice"].FindConversation("alice | bob");
        ASSERT_NE(nullptr, c) << k.what;
        ASSERT_EQ(1, c->finished) << k.what;
        ASSERT_TRUE(c->HoldsTextsBack()) << k.what;

        const size_t mark = net.passed.size();
        t.config.ClearLog();
        k.end(net);
        net.Run();
        EXPECT_EQ(k.toBob, t.KindsTo("bob", mark)) << k.what;
        EXPECT_TRUE(Shown(net, "bob", 6).empty()) << k.what;
        EXPECT_EQ(2u, t.config.LogLines("text to 'bob' not forwarded").size()) << k.what;
        for (const Network::Passed& p : net.passed)
            EXPECT_EQ(std::string::npos, p.bytes.find("tulip")) << k.what;
    }
}

TEST_F(YahooInstances, AConversationEndedBeforeItsRequestLeftNeverSendsIt)
{
    net.Add("alice");
    net.Add("bob");
    // The request of a conversation made this moment waits its turn; the
    // conversation ends before it comes.
    net.Type("alice", "bob", "tulip");
    net.Step();
    ASSERT_EQ(0, net.Controls("CryptoRequest", "bob"));
    net.ClientSends("alice", 197, {{13, "2"}});
    net.Run();
    EXPECT_EQ(0, net.Controls("CryptoRequest", "bob"));
    EXPECT_EQ(std::vector<std::string>{"text"}, KindsTo("bob", 0));
}

// Packets any user of the network can make reach Alice's client, naming a
// room of its choice.
void StrangerRoomText(Network& net, const std::string& room, const std::string& control = "")
{
    net.ServerSends("alice", 29, {{57, room}, {3, "eve"}, {14, "hi"}, {63, control.empty() ? ";0" : ";VORN\r\n" + control}});
}

void StrangerControl(Network& net, const std::string& control)
{
    ControlFrom(net, "eve", "alice", control);
}

TEST(YahooStrangers, ARoomNamedLikeAConversationNeverReachesIt)
{
    const std::string room = "alice | bob";
    struct Case
    {
        const char* what;
        bool agreedFirst;
        std::function<void(Instances&)> stranger;
    };
    // A key exchange that is good in itself: Bob's own, replayed by Eve.
    auto bobsKeyExchange = [](Instances& t) {
        for (const Network::Passed& p : t.net.passed)
            if (p.from == "bob" && GetMimeHeader(p.control, "DH-MessageType") == "PublicKeyExchange")
                return p.control;
        return std::string();
    };
    const Case cases[] = {
        {"a room text before alice writes", false, [&](Instances& t) { StrangerRoomText(t.net, room); }},
        {"a join before alice writes", false,
         [&](Instances& t) { t.net.ServerSends("alice", 25, {{57, room}, {53, "eve"}}); }},
        {"a key exchange after agreement", true,
         [&](Instances& t) {
             std::string exchange = bobsKeyExchange(t);
             ASSERT_FALSE(exchange.empty());
             StrangerRoomText(t.net, room);
             StrangerRoomText(t.net, room, exchange);
             AddMimeHeader(exchange, "VornConfID: " + room);
             StrangerControl(t.net, exchange);
         }},
    };
    for (const Case& k : cases)
    {
        Instances t;
        if (k.agreedFirst)
            t.Agreed();
        else
        {
            t.net.Add("alice");
            t.net.Add("bob");
        }
        k.stranger(t);
        t.net.Run();
        t.net.Type("alice", "bob", "tulip two");
        t.net.Run();
        EXPECT_EQ(std::vector<std::string>{"tulip two"}, Shown(t.net, "bob", 6)) << k.what;
        EXPECT_TRUE(t.net.To("eve").empty()) << k.what;
        EXPECT_EQ(1, t.net.Controls("CryptoRequest", "bob")) << k.what;
        EXPECT_EQ("bob", t.net["alice"].FindConversation(room)->peer) << k.what;
        t.ExpectNeverInPlain("tulip");
    }
}

TEST(YahooStrangers, AStrangerNamingAKeyedRoomGetsNothingAndTakesNothingAway)
{
    const std::string room = "Room";
    struct Case
    {
        const char* what;
        std::function<void(Network&, const std::string&)> stranger;
    };
    const Case cases[] = {
        {"a key exchange naming the room",
         [&](Network& net, std::string exchange) {
             AddMimeHeader(exchange, "VornConfID: " + room);
             StrangerControl(net, exchange);
         }},
        {"a key exchange in a room text",
         [&](Network& net, const std::string& exchange) { StrangerRoomText(net, room, exchange); }},
        {"a leave from the room", [&](Network& net, const std::string&) {
             net.ServerSends("alice", 27, {{57, room}, {56, "eve"}});
         }},
    };
    for (const Case& k : cases)
    {
        Instances t;
        Network& net = t.net;
        net.Add("alice");
        net.Add("bob");
        net.ClientSends("alice", 24, {{1, "alice"}, {57, room}, {52, "bob"}});
        net.Run(1);
        net.ClientSends("bob", 25, {{1, "bob"}, {57, room}, {3, "bob"}});
        net.Run();
        yahooSessionData* c = net["alice"].FindConference(room);
        ASSERT_NE(nullptr, c) << k.what;
        ASSERT_EQ(CRYPTO_LEVEL_DH, c->negotiatedLevel) << k.what;
        std::string exchange;
        for (const Network::Passed& p : net.passed)
            if (GetMimeHeader(p.control, "DH-MessageType") == "PublicKeyExchange")
                exchange = p.control;
        ASSERT_FALSE(exchange.empty()) << k.what;
        RemoveMimeHeader(exchange, "VornConfID");
        RemoveMimeHeader(exchange, "Rcpt");

        k.stranger(net, exchange);
        net.Run();
        net.TakeClientPackets("bob");
        net.ClientSends("alice", 29, {{1, "alice"}, {57, room}, {53, "bob"}, {14, "tulip"}});
        net.Run(2);
        EXPECT_TRUE(net.To("eve").empty()) << k.what;
        EXPECT_FALSE(c->HasUser("eve")) << k.what;
        EXPECT_EQ(std::vector<std::string>{"tulip"}, Shown(net, "bob", 29)) << k.what;
        t.ExpectNeverInPlain("tulip");
    }
}

// Alice opens a room and invites Bob, who joins: what others do before the
// join, until Alice's request has reached Bob, and right after it.
struct JoinedRoom : Instances
{
    void Open()
    {
        net.Add("alice");
        net.Add("bob");
        net.ClientSends("alice", 24, {{1, "alice"}, {57, "Room"}, {52, "bob"}});
        net.Run(1);
        beforeTheJoin();
        net.hold = [](const Network::Passed& p) {
            return p.from == "alice" && GetMimeHeader(p.control, "MessageType") == "CryptoRequest";
        };
        net.ClientSends("bob", 25, join);
        for (int i = 0; i < 5 && net.Controls("CryptoRequest", "bob") == 0; ++i)
        {
            clock.Advance(1);
            net.Step();
        }
        ASSERT_EQ(1, net.Controls("CryptoRequest", "bob"));
        ASSERT_NE(nullptr, net["bob"].FindConference("Room"));
        beforeTheRequest();
        net.Step();
        net.hold = nullptr;
        net.Release();
        afterTheRequest();
        net.Run(15);
    }

    // Both write into the room; the room agreed with Alice on a key and each
    // reads the other's text.
    void ExpectRoomKeyedWithAlice(const std::string& what)
    {
        net.TakeClientPackets("alice");
        net.TakeClientPackets("bob");
        net.ClientSends("alice", 29, {{1, "alice"}, {57, "Room"}, {53, "bob"}, {14, "lily one"}});
        net.Run(2);
        net.ClientSends("bob", 29, {{1, "bob"}, {57, "Room"}, {53, "alice"}, {14, "lily two"}});
        net.Run(2);
        yahooSessionData* room = net["bob"].FindConference("Room");
        ASSERT_NE(nullptr, room) << what;
        EXPECT_EQ(CRYPTO_LEVEL_DH, room->negotiatedLevel) << what;
        EXPECT_EQ(1, room->GetUserCount()) << what;
        EXPECT_TRUE(room->HasUser("alice")) << what;
        EXPECT_EQ(std::vector<std::string>{"lily one"}, Shown(net, "bob", 29)) << what;
        EXPECT_EQ(std::vector<std::string>{"lily two"}, Shown(net, "alice", 29)) << what;
        ExpectNeverInPlain("lily");
    }

    // Bob's client's join.
    KeyList join = {{1, "bob"}, {57, "Room"}, {3, "bob"}};
    std::function<void()> beforeTheJoin = [] {};
    std::function<void()> beforeTheRequest = [] {};
    std::function<void()> afterTheRequest = [] {};
};

TEST(YahooRooms, OnlyTheInviterOpensARoomTheUserJoined)
{
    // A stranger who knows the room's name races his own request in, before
    // the inviter's and after it, offering only "None" or his own key.
    for (const std::string offer : {"None;", "Diffie-Hellman;"})
    {
        JoinedRoom t;
        Network& net = t.net;
        t.beforeTheRequest = t.afterTheRequest = [&] {
            ControlFrom(net, "eve", "bob", KeyRequest("bob", offer, "Room"));
        };
        t.Open();
        t.ExpectRoomKeyedWithAlice(offer);
        EXPECT_TRUE(net.To("eve").empty()) << offer;
        EXPECT_EQ(2u, t.config.LogLines("control data from eve, no participant of conference Room, ignored")
                          .size()) << offer;
    }
}

TEST(YahooRooms, StrangersInvitationsMakeNoRoomAndCannotPushOutTheInviters)
{
    // Thousands of invitations reach Bob between Alice's and his join: from
    // as many strangers, and again and again from one.
    JoinedRoom t;
    Network& net = t.net;
    t.beforeTheJoin = [&] {
        for (int i = 0; i < 2000; ++i)
        {
            const std::string from = i % 2 == 0 ? "eve" + std::to_string(i) : "mallory";
            net.ServerSends("bob", 24, {{57, "room" + std::to_string(i)}, {50, from}, {53, from}});
            if (i % 100 == 99)
            {
                net.Step();
                net.TakeClientPackets("bob");
            }
        }
        EXPECT_EQ(yahooInvitations::MAX_INVITATIONS, net["bob"].GetInvitations().GetCount());
        EXPECT_EQ(0u, net["bob"].GetConversationCount());
    };
    t.Open();
    t.ExpectRoomKeyedWithAlice("after the invitations");
}

TEST(YahooRooms, AJoinThatNamesTheInviterDecidesWhoOpensTheRoom)
{
    // Bob's client's join names the room's members, as clients do, and Eve
    // races her request in. Alice's invitation is long forgotten when Bob
    // joins, or Eve guessed the room's name and invited Bob into a room of
    // that name too: the join still says whose invitation Bob took up.
    struct Case
    {
        const char* what;
        std::function<void(JoinedRoom&)> beforeTheJoin;
    };
    const Case cases[] = {
        {"joined without a noted invitation",
         [](JoinedRoom& t) {
             t.clock.Advance(yahooInvitations::INVITATION_TIMEOUT + 1);
             t.net.Step();
             ASSERT_EQ(0u, t.net["bob"].GetInvitations().GetCount());
         }},
        {"after a stranger's invitation into a room of the same name",
         [](JoinedRoom& t) {
             t.net.ServerSends("bob", 24, {{57, "Room"}, {50, "eve"}, {52, "bob"}});
             t.net.Step();
             ASSERT_EQ(2u, t.net["bob"].GetInvitations().GetCount());
         }},
    };
    for (const Case& k : cases)
    {
        JoinedRoom t;
        Network& net = t.net;
        t.join = {{1, "bob"}, {3, "bob"}, {3, "alice"}, {57, "Room"}};
        t.beforeTheJoin = [&] { k.beforeTheJoin(t); };
        t.beforeTheRequest = [&] { ControlFrom(net, "eve", "bob", KeyRequest("bob", "None;", "Room")); };
        t.Open();
        t.ExpectRoomKeyedWithAlice(k.what);
        EXPECT_TRUE(net.To("eve").empty()) << k.what;
    }
}

// Conversations of the session that hold control texts of the given length
// waiting to leave (elsewhere: they never do), until one is refused. own:
// conversations the user's client took part in.
std::vector<std::unique_ptr<yahooSessionData>> FillControlBytes(Connection& conn, bool own, size_t length)
{
    std::vector<std::unique_ptr<yahooSessionData>> fillers;
    for (bool full = false; !full;)
    {
        fillers.emplace_back(new yahooSessionData(&conn, "alice"));
        fillers.back()->clientTookPart = own;
        fillers.back()->peer = "carol";
        fillers.back()->SetUserLevel("carol", CRYPTO_LEVEL_PENDING);
        for (size_t i = 0; i < YAHOO_MAX_WAITING_TEXTS && !full; ++i)
            full = !fillers.back()->SendRequest(CONTROL_HEAD + "X: " + std::string(length, 'x') + "\r\n\r\n",
                                                false);
    }
    return fillers;
}

TEST_F(YahooInstances, RepeatedRequestsFromOnePeerQueueOneAnswer)
{
    net.Add("alice");
    ControlFrom(net, "eve", "alice", KeyRequest("alice", "None;"));
    net.Run(5);
    ASSERT_EQ(CRYPTO_LEVEL_NONE, net["alice"].FindConversation("alice | eve")->negotiatedLevel);
    // A settled "None" conversation answers each of these anew. The first
    // answer leaves at once; while what follows it waits its turn, the same
    // request again is ignored.
    struct Case
    {
        std::string request;
        const char* answer;
        int answers;  // of the 50 requests
    };
    const Case cases[] = {
        // The key request's "CryptoReply" is followed by a "StateReply".
        {KeyRequest("alice", "None;"), "CryptoReply", 1},
        {CONTROL_HEAD + "MessageType: StateRequest\r\nState: None\r\n" + CONTROL_TAIL, "StateReply", 2},
    };
    for (const Case& k : cases)
    {
        config.ClearLog();
        const int answered = net.Controls(k.answer, "eve");
        for (int i = 0; i < 50; ++i)
            ControlFrom(net, "eve", "alice", k.request);
        net.Step();
        EXPECT_EQ(static_cast<size_t>(50 - k.answers),
                  config.LogLines("request from eve while the answer to the last one still waits, ignored").size())
            << k.answer;
        net.Run(5);
        EXPECT_EQ(answered + k.answers, net.Controls(k.answer, "eve")) << k.answer;

        // Once the answers have left, the request is answered again.
        ControlFrom(net, "eve", "alice", k.request);
        net.Run(5);
        EXPECT_EQ(answered + k.answers + 1, net.Controls(k.answer, "eve")) << k.answer;
    }
}

TEST_F(YahooInstances, AnswersToOthersNeverTakeTheRoomOfTheUsersOwnNegotiation)
{
    net.Add("alice");
    net.Add("bob");
    // Answers to other users fill all they may of the bound.
    std::vector<std::unique_ptr<yahooSessionData>> answers = FillControlBytes(net["alice"], false, 100);
    EXPECT_GT(net["alice"].GetWaitingControlBytes() + 1024,
              YAHOO_MAX_WAITING_CONTROL_BYTES - YAHOO_RESERVED_CONTROL_BYTES);

    net.Type("alice", "bob", "tulip one");
    net.Run();
    EXPECT_EQ(std::vector<std::string>{"tulip one"}, Shown(net, "bob", 6));
    EXPECT_EQ(CRYPTO_LEVEL_DH, net["alice"].FindConversation("alice | bob")->negotiatedLevel);
    ExpectNeverInPlain("tulip");
}

TEST_F(YahooInstances, AConversationWhoseRequestCannotLeaveWithholdsItsTextsUntilOneCan)
{
    net.Add("alice");
    net.Add("bob");
    // The user's own control texts fill the whole bound, big ones first.
    std::vector<std::unique_ptr<yahooSessionData>> own = FillControlBytes(net["alice"], true, 4000);
    std::vector<std::unique_ptr<yahooSessionData>> more = FillControlBytes(net["alice"], true, 10);

    // Alice's request to Bob cannot be queued: her texts are withheld, also
    // once the wait for an answer has run out.
    config.ClearLog();
    net.Type("alice", "bob", "tulip one");
    net.Run(5);
    net.Type("alice", "bob", "tulip two");
    net.Run(30);
    EXPECT_TRUE(net.To("bob").empty());
    EXPECT_EQ(2u, config.LogLines("text to 'bob' not forwarded: its key negotiation could not be sent").size());
    EXPECT_EQ(2u, config.LogLines("key negotiation with bob cannot go on").size());

    // Once there is room, the next text asks anew and leaves encrypted.
    own.clear();
    more.clear();
    net.Type("alice", "bob", "tulip three");
    net.Run();
    EXPECT_EQ(std::vector<std::string>{"tulip three"}, Shown(net, "bob", 6));
    EXPECT_EQ(1, net.Controls("CryptoRequest", "bob"));
    ExpectNeverInPlain("tulip");
}

// Fills the user's table of conversations: strangers who each write once
// ("s0" first), or (own) contacts without the system whom the user's client
// writes to ("c0" first).
void FillTable(Network& net, const std::string& user, bool own)
{
    for (size_t i = 0; i < YAHOO_MAX_CONVERSATIONS; ++i)
    {
        const std::string other = (own ? "c" : "s") + std::to_string(i);
        if (own)
            net.Type(user, other, "hi");
        else
            net.ServerSends(user, 6, {{5, user}, {4, other}, {14, "hi"}});
        if (i % 32 == 31)
        {
            net.Step();
            net.TakeClientPackets(user);
            // The requests of own conversations leave a batch at a time.
            if (own)
                net.Run(1);
        }
    }
    ASSERT_EQ(YAHOO_MAX_CONVERSATIONS, net[user].GetConversationCount());
}

TEST(YahooStrangers, StrangersWhoFillTheTableNeverKeepTheUserFromAnEncryptedTalk)
{
    // Strangers who each write once fill a table before the first text, or
    // while the negotiation it started is under way (the answers to Alice
    // are kept back meanwhile). Each new conversation takes the place of the
    // oldest stranger's; the negotiation keeps its own. The text is read at
    // the other end and never passes in plain.
    struct Case
    {
        const char* what;
        std::string filled;  // whose table
        bool during;         // while the negotiation is under way
        std::string writer;
    };
    const Case cases[] = {
        {"Alice's table filled, then she writes", "alice", false, "alice"},
        {"Alice's table filled, then Bob writes", "alice", false, "bob"},
        {"Alice's table filled while her request is out", "alice", true, "alice"},
        {"Bob's table filled while his relay's answer is on its way", "bob", true, "alice"},
    };
    for (const Case& k : cases)
    {
        Instances t;
        Network& net = t.net;
        net.Add("alice");
        net.Add("bob");
        const std::string other = k.writer == "alice" ? "bob" : "alice";
        if (!k.during)
            FillTable(net, k.filled, false);
        if (k.during)
            net.hold = [](const Network::Passed& p) { return p.to == "alice"; };
        net.Type(k.writer, other, "tulip one");
        net.Step();
        if (k.during)
        {
            // Alice's request leaves, then Bob's relay's answer and key.
            for (int i = 0; i < 3; ++i)
            {
                t.clock.Advance(1);
                net.Step();
            }
            yahooSessionData* c = net["bob"].FindConversation("bob | alice");
            ASSERT_NE(nullptr, c) << k.what;
            ASSERT_TRUE(c->NegotiationUnderWay()) << k.what;
            // All it had to say has left: only the negotiation keeps its place.
            ASSERT_EQ(0u, c->GetWaitingControlTextCount()) << k.what;
            FillTable(net, k.filled, false);
            net.hold = nullptr;
            net.Release();
        }
        net.Run();
        EXPECT_EQ(std::vector<std::string>{"tulip one"}, Shown(net, other, 6)) << k.what;
        for (const auto& talk :
             {std::make_pair("alice", "alice | bob"), std::make_pair("bob", "bob | alice")})
        {
            const yahooSessionData* c = net[talk.first].FindConversation(talk.second);
            ASSERT_NE(nullptr, c) << k.what << ": " << talk.second;
            EXPECT_EQ(CRYPTO_LEVEL_DH, c->negotiatedLevel) << k.what << ": " << talk.second;
        }
        EXPECT_EQ(1u, t.config.LogLines("Session forgotten").size()) << k.what;
        EXPECT_EQ(1u, t.config.LogLines("Session forgotten for " + k.filled + "/s0,").size()) << k.what;
        EXPECT_TRUE(t.config.LogLines("not forwarded").empty()) << k.what;
        t.ExpectNeverInPlain("tulip");
    }
}

TEST(YahooSealedTexts, ASealedTextThatReachesNoConversationShowsAsWithoutItsKey)
{
    const std::string unknownKey = "<unknownkey>no key for this text</unknownkey>";
    struct Case
    {
        const char* what;
        uint16_t service;
        std::function<void(Instances&)> setUp;  // Bob's side keeps a key Alice's lost
        std::function<void(Network&)> bobWrites;
    };
    const Case cases[] = {
        {"a room text after alice went invisible", 29,
         [](Instances& t) {
             t.Room({"alice", "bob"});
             t.net.ClientSends("alice", 197, {{13, "2"}});
             t.net.Run(2);
         },
         [](Network& net) { net.ClientSends("bob", 29, {{1, "bob"}, {57, "Room"}, {53, "alice"}, {14, "lily"}}); }},
        {"a text while alice's table is full of her own conversations", 6,
         [](Instances& t) {
             t.Agreed();
             t.net.ServerSends("alice", 1, {{7, "bob"}});
             FillTable(t.net, "alice", true);
         },
         [](Network& net) { net.Type("bob", "alice", "lily"); }},
    };
    for (const Case& k : cases)
    {
        Instances t(unknownKey);
        k.setUp(t);
        t.net.TakeClientPackets("alice");
        k.bobWrites(t.net);
        t.net.Run(2);
        EXPECT_EQ(std::vector<std::string>{"no key for this text"}, Shown(t.net, "alice", k.service)) << k.what;
        t.ExpectNeverInPlain("lily");
    }
}

TEST(YahooRooms, AfterGoingInvisibleTheUsersRoomTextsNeverLeaveInPlain)
{
    // The relay let go of the rooms' keys; their members kept theirs. Alone
    // with the user, a member agrees on a new key; with more members nobody
    // answers, and the user's texts are withheld rather than sent in plain,
    // at the end of the wait and on each later try.
    struct Case
    {
        std::vector<std::string> members;
        bool read;  // by the other members
    };
    const Case cases[] = {{{"alice", "bob"}, true}, {{"alice", "bob", "carol"}, false}};
    for (const Case& k : cases)
    {
        Instances t;
        Network& net = t.net;
        t.Room(k.members);
        net.ClientSends("alice", 197, {{13, "2"}});
        net.Run(2);
        KeyList text = {{1, "alice"}, {57, "Room"}};
        for (size_t i = 1; i < k.members.size(); ++i)
            text.emplace_back(53, k.members[i]);
        const int requests = net.Controls("CryptoRequest", "bob");
        for (const char* lily : {"lily one", "lily two"})
        {
            KeyList typed = text;
            typed.emplace_back(14, lily);
            net.ClientSends("alice", 29, typed);
            net.Run(15);
        }
        const std::vector<std::string> read = {"lily one", "lily two"};
        for (size_t i = 1; i < k.members.size(); ++i)
            EXPECT_EQ(k.read ? read : std::vector<std::string>{}, Shown(net, k.members[i], 29))
                << k.members.size() << " members, " << k.members[i];
        EXPECT_EQ(k.read ? 0u : 2u,
                  t.config.LogLines("not forwarded: its conference lost its key and agreed on no new one")
                      .size()) << k.members.size() << " members";
        // Each withheld text has the next one ask for a key again.
        EXPECT_EQ(k.read ? 1 : 2, net.Controls("CryptoRequest", "bob") - requests) << k.members.size();
        t.ExpectNeverInPlain("lily");
    }
}

}  // namespace
