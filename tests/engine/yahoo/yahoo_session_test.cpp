// One Yahoo connection driven by hand: its table of conversations, the crypt
// step on each, conferences with invitations, joins and departures, idle
// expiry on a hand-moved clock, and split control texts from the server.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/parser.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
#include "tools/crypto/crypto.h"
#include "tools/mime.h"
#include "tools/text.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

const std::string CONTROL_HEAD = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";

class YahooSession : public ::testing::Test
{
protected:
    YahooSession()
        : config(std::string(), std::string(),
                 "<allowunderlayervornflow>0</allowunderlayervornflow>")
    {
        conn.Own()->localUser = "alice";
    }

    // A control packet from the server, sent by peer to alice.
    static void ServerControlTo(Connection& to, const std::string& peer, const std::string& text)
    {
        to.ServerSends(77, {{5, "alice"}, {4, peer}, {14, ""}, {63, ";VORN\r\n" + text},
                            {49, "IMVIRONMENT"}});
    }
    void ServerControl(const std::string& peer, const std::string& text)
    {
        ServerControlTo(conn, peer, text);
    }

    // None of the packets holds any of the words.
    static void ExpectNone(const std::vector<std::unique_ptr<yahooMessage>>& packets,
                           const std::vector<std::string>& words)
    {
        for (const auto& m : packets)
            for (const std::string& word : words)
                EXPECT_EQ(std::string::npos, m->GetPayload().find(word)) << word;
    }

    // The control texts among the packets, in order.
    static std::vector<std::string> Controls(const std::vector<std::unique_ptr<yahooMessage>>& packets)
    {
        std::vector<std::string> out;
        for (const auto& m : packets)
            if (!ControlText(*m).empty())
                out.push_back(ControlText(*m));
        return out;
    }

    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;
    Connection conn;
};

TEST_F(YahooSession, BothSidesOfATalkShareOneConversation)
{
    conn.ClientSends(6, {{1, "alice"}, {5, "Bob"}, {14, "hi bob"}});
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1u, conn.GetConversationCount());
    EXPECT_EQ("bob", c->peer);
    EXPECT_TRUE(c->HasUser("bob"));
    EXPECT_FALSE(c->IsConference());

    // The first text asks the peer to encrypt and waits for the answer; the
    // request of a conversation made this moment takes its turn a moment
    // later.
    EXPECT_TRUE(conn.TakeServerPackets().empty());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> toServer = conn.TakeServerPackets();
    std::vector<std::string> controls = Controls(toServer);
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ(1u, toServer.size());
    EXPECT_EQ("CryptoRequest", GetMimeHeader(controls[0], "MessageType"));
    EXPECT_EQ("bob", GetMimeHeader(controls[0], "Rcpt"));

    conn.ServerSends(6, {{5, "alice"}, {4, "BOB"}, {14, "hello alice"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(1u, conn.GetConversationCount());
    std::vector<std::unique_ptr<yahooMessage>> toClient = conn.TakeClientPackets();
    ASSERT_EQ(1u, toClient.size());
    EXPECT_NE(std::string::npos, toClient[0]->GetKey(14).find("hello alice"));

    // No answer within the request time: the held text leaves as it is.
    clock.Advance(13);
    ASSERT_TRUE(conn.Pass());
    toServer = conn.TakeServerPackets();
    ASSERT_EQ(1u, toServer.size());
    EXPECT_EQ(6, toServer[0]->GetService());
    EXPECT_EQ("hi bob", toServer[0]->GetKey(14));
}

TEST_F(YahooSession, LocalNameComesFromTheConnectionWhenThePacketLacksIt)
{
    conn.ClientSends(6, {{5, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_NE(nullptr, conn.FindConversation("alice | bob"));

    // Before the server has named the local user, the client's key 1 keys
    // the conversation, whose own local name stays empty.
    Connection early;
    early.ClientSends(6, {{1, "Alice"}, {5, "carol"}, {14, "hi"}});
    ASSERT_TRUE(early.Pass());
    yahooSessionData* c = early.FindConversation("alice | carol");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("", c->localUser);
    clock.Advance(1);
    ASSERT_TRUE(early.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = early.TakeServerPackets();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("", sent[0]->GetKey(1));

    // The login answer names the local user; the conversation takes the
    // name, so that the peer's answer to it is read as meant for us.
    early.ServerSends(85, {{3, "Alice"}});
    ASSERT_TRUE(early.Pass());
    EXPECT_EQ("alice", c->localUser);
    ServerControlTo(early, "carol", CONTROL_HEAD + "Rcpt: alice\r\nMessageType: CryptoReply\r\n" +
                                        "AsymmetricCipher: None;\r\nSymmetricCipher: AES-128;\r\n\r\n");
    ASSERT_TRUE(early.Pass());
    EXPECT_EQ(0, c->asymId);
    EXPECT_NE(nullptr, c->negotiator);
}

TEST_F(YahooSession, PacketsWithoutPeerBelongToNoConversation)
{
    conn.ClientSends(6, {{1, "alice"}, {14, "to nobody"}});
    conn.ServerSends(6, {{5, "alice"}, {4, "mq"}, {14, "system notice"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    ASSERT_EQ(1u, conn.TakeServerPackets().size());
    ASSERT_EQ(1u, conn.TakeClientPackets().size());
}

TEST_F(YahooSession, SessionIdOfTheCreatingPacketIsStamped)
{
    const std::string id("\xDE\xAD\xBE\xEF", 4);
    uint32_t word;
    memcpy(&word, id.data(), 4);
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}}, id);
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(word, c->sessionId);
    EXPECT_EQ(word, conn.GetSessionId());
    std::unique_ptr<seAbstractMessage> fresh(conn.CreateMessage());
    EXPECT_EQ(word, dynamic_cast<yahooMessage*>(fresh.get())->GetSessionId());

    conn.TakeClientPackets();
    conn.GetParser()->SetSessionData(c);
    conn.GetParser()->SendCryptoRequest();
    conn.GetParser()->SetSessionData(conn.GetSessionData());
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(word, sent[0]->GetSessionId());
}

TEST_F(YahooSession, StatusChangesAndInvisibilityEndConversations)
{
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    ASSERT_EQ(2u, conn.GetConversationCount());

    // A contact's status change ends that conversation and makes none.
    conn.ServerSends(1, {{7, "Bob"}});
    conn.ServerSends(2, {{7, "dave"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConversation("alice | bob"));
    EXPECT_EQ(1u, conn.GetConversationCount());
    // Both texts and both status packets reach the client.
    EXPECT_EQ(4u, conn.TakeClientPackets().size());

    // Going invisible ends every conversation; the packet is relayed.
    conn.ClientSends(197, {{13, "2"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(197, sent[0]->GetService());
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: Invisible mode, closing all sessions\n"));
}

TEST_F(YahooSession, AStatusPacketNamingSeveralContactsEndsEachConversation)
{
    for (const char* peer : {"bob", "carol", "dave"})
        conn.ServerSends(6, {{5, "alice"}, {4, peer}, {14, "hi"}});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.Pass());
    ASSERT_EQ(3u, conn.GetConversationCount());

    // An empty first contact does not hide the others.
    conn.ServerSends(1, {{7, ""}, {10, "0"}, {7, "Bob"}, {7, "carol"}, {7, "eve"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConversation("alice | bob"));
    EXPECT_EQ(nullptr, conn.FindConversation("alice | carol"));
    EXPECT_NE(nullptr, conn.FindConversation("alice | dave"));
    EXPECT_EQ(1u, config.LogLines("Yahoo: Session closed for alice/bob (VornConvID: alice | bob)").size());
    EXPECT_EQ(1u, config.LogLines("Yahoo: Session closed for alice/carol (VornConvID: alice | carol)").size());
    EXPECT_TRUE(config.LogLines("alice/eve").empty());
}

TEST_F(YahooSession, PeersSessionClosedEndsTheConversationAndHeldTextsStillLeave)
{
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "held text"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_NE(nullptr, conn.FindConversation("alice | bob"));
    conn.TakeServerPackets();

    ServerControl("bob", CONTROL_HEAD + "MessageType: SessionClosed\r\nAuth: x\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConversation("alice | bob"));
    EXPECT_NE(std::string::npos, config.Log().find("Yahoo: SessionEnd message for alice/bob\n"));
    // The control packet is not shown; the held text is not lost.
    EXPECT_TRUE(conn.TakeClientPackets().empty());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("held text", sent[0]->GetKey(14));

    // The next text negotiates anew.
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "again"}});
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("CryptoRequest", GetMimeHeader(controls[0], "MessageType"));
}

TEST_F(YahooSession, OnlyGoingInvisibleTellsAKeyedPeerItsConversationEnded)
{
    struct Case
    {
        const char* what;
        bool fromClient;
        uint16_t service;
        KeyList keys;
        bool goodbye;
    };
    const Case cases[] = {
        // The server's word about Bob sends him nothing.
        {"bob signs off", false, 2, {{7, "bob"}, {10, "0"}}, false},
        {"bob signs on", false, 1, {{7, "bob"}, {10, "0"}}, false},
        {"alice goes invisible", true, 197, {{13, "2"}}, true},
        {"alice goes invisible by her status", true, 3, {{10, "12"}}, true},
    };
    for (const Case& k : cases)
    {
        Connection conn;
        conn.Own()->localUser = "alice";
        // Keyed with Bob and in a keyed room; nothing agreed with Carol.
        conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
        conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hi"}});
        conn.ClientSends(25, {{1, "alice"}, {57, "room"}, {3, "alice"}});
        conn.ServerSends(29, {{57, "room"}, {3, "dave"}, {14, "hi all"}});
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(conn.Pass());
        for (yahooSessionData* c : {conn.FindConversation("alice | bob"), conn.FindConference("room")})
        {
            ASSERT_NE(nullptr, c);
            convnet::InstallKey(*c, 0xaa);
            c->negotiatedLevel = CRYPTO_LEVEL_DH;
            c->finished = 1;
        }
        conn.TakeClientPackets();
        conn.TakeServerPackets();

        if (k.fromClient)
            conn.ClientSends(k.service, k.keys);
        else
            conn.ServerSends(k.service, k.keys);
        ASSERT_TRUE(conn.Pass()) << k.what;
        EXPECT_EQ(nullptr, conn.FindConversation("alice | bob")) << k.what;
        clock.Advance(1);
        ASSERT_TRUE(conn.Pass()) << k.what;
        std::vector<std::string> goodbyes;
        for (const auto& m : conn.TakeServerPackets())
            if (!ControlText(*m).empty())
            {
                EXPECT_EQ("bob", m->GetKey(5)) << k.what;
                goodbyes.push_back(ControlText(*m));
            }
        ASSERT_EQ(k.goodbye ? 1u : 0u, goodbyes.size()) << k.what;
        if (k.goodbye)
        {
            EXPECT_EQ("SessionClosed", GetMimeHeader(goodbyes[0], "MessageType")) << k.what;
            // Made with the conversation's key, so the peer's side believes it.
            seSessionData peerSide(nullptr);
            convnet::InstallKey(peerSide, 0xaa);
            EXPECT_TRUE(VerifyAuthStateHash(peerSide.GetCurrentDecryptor(),
                                            GetMimeHeader(goodbyes[0], "Auth"), "SessionEnd"))
                << k.what;
        }
    }

    // A goodbye from the peer is not answered.
    yahooSessionData* c = nullptr;
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    c = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, c);
    convnet::InstallKey(*c, 0xaa);
    c->negotiatedLevel = CRYPTO_LEVEL_DH;
    c->finished = 1;
    clock.Advance(2);
    ServerControl("bob", CONTROL_HEAD + "MessageType: SessionClosed\r\nAuth: " +
                             CreateAuthStateHash(c->GetCurrentEncryptor(), "SessionEnd") + "\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConversation("alice | bob"));
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(Controls(conn.TakeServerPackets()).empty());
}

TEST_F(YahooSession, SilentPairsExpireButConferencesDoNot)
{
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hi"}});
    conn.ClientSends(25, {{1, "alice"}, {57, "room"}, {3, "alice"}});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.Pass());
    ASSERT_EQ(3u, conn.GetConversationCount());
    yahooSessionData* bob = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, bob);
    bob->negotiatedLevel = CRYPTO_LEVEL_DH;
    conn.TakeServerPackets();

    clock.Advance(YAHOO_IDLE_TIMEOUT);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(3u, conn.GetConversationCount());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(1u, conn.GetConversationCount());
    EXPECT_NE(nullptr, conn.FindConference("room"));
    EXPECT_EQ(2u, config.LogLines("Yahoo: Session timeout for alice/").size());

    // Only the encrypted conversation says goodbye, once.
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("SessionClosed", GetMimeHeader(controls[0], "MessageType"));

    clock.Advance(10 * YAHOO_IDLE_TIMEOUT);
    ASSERT_TRUE(conn.Pass());
    EXPECT_NE(nullptr, conn.FindConference("room"));
    EXPECT_TRUE(conn.TakeServerPackets().empty());
}

TEST_F(YahooSession, ConferenceInvitationsJoinsAndDepartures)
{
    // Invitations keep the names as typed.
    KeyList invite = {{1, "alice"}, {57, "room"}};
    for (int i = 0; i < 120; ++i)
        invite.emplace_back(52, "U" + std::to_string(i));
    conn.ClientSends(24, invite);
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConference("room");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("room", c->conferenceId);
    EXPECT_EQ(0, c->GetUserCount());
    ASSERT_EQ(YAHOO_MAX_LIST_NAMES, c->inviteList.size());
    EXPECT_EQ("U99", c->inviteList.back());
    EXPECT_EQ(1u, conn.TakeServerPackets().size());

    // The first invitee to join is asked (once the room, made this moment,
    // lets its first control text go); the server's spelling of the name
    // need not match the invitation's.
    conn.ServerSends(25, {{57, "room"}, {53, "u0"}});
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(c->HasUser("u0"));
    EXPECT_TRUE(c->requestSent);
    EXPECT_EQ(99u, c->inviteList.size());
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("u0", GetMimeHeader(controls[0], "Rcpt"));
    EXPECT_EQ("room", GetMimeHeader(controls[0], "VornConfID"));

    // The next waits until the negotiation has finished; a stranger is a
    // participant but gets no request from the connection.
    conn.ServerSends(25, {{57, "room"}, {53, "u1"}});
    conn.ServerSends(25, {{57, "room"}, {53, "stranger"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(c->HasUser("u1"));
    EXPECT_TRUE(c->HasUser("stranger"));
    ASSERT_EQ(1u, c->joinList.size());
    EXPECT_EQ(98u, c->inviteList.size());
    EXPECT_TRUE(Controls(conn.TakeServerPackets()).empty());

    c->finished = 1;
    clock.Advance(2);
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(c->joinList.empty());
    controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("u1", GetMimeHeader(controls[0], "Rcpt"));
    EXPECT_EQ("MultiCryptoRequest", GetMimeHeader(controls[0], "MessageType"));
    EXPECT_EQ(1u, config.LogLines("Yahoo: Removing u1 from the join list").size());

    // Further invitations, joined by commas; an empty name counts too.
    c->inviteList.clear();
    conn.ClientSends(28, {{1, "alice"}, {57, "room"}, {51, "X,y,,z"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ((std::vector<std::string>{"x", "y", "", "z"}), c->inviteList);

    // Remote departures keep the room until the last one leaves.
    conn.ServerSends(27, {{57, "room"}, {56, "u0"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_FALSE(c->HasUser("u0"));
    ASSERT_EQ(c, conn.FindConference("room"));
    conn.ServerSends(27, {{57, "room"}, {56, "u1"}});
    conn.ServerSends(27, {{57, "room"}, {56, "stranger"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConference("room"));
    EXPECT_EQ(1u, config.LogLines("Yahoo: last user has left the conference (VornConvID: room))").size());

    // A departure from a room without conversation makes none; the local
    // user's departure ends the room.
    conn.ServerSends(27, {{57, "room"}, {56, "u5"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    conn.ClientSends(25, {{57, "other"}, {3, "alice"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_NE(nullptr, conn.FindConference("other"));
    conn.ClientSends(27, {{57, "other"}, {3, "alice"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
}

TEST_F(YahooSession, AJoinersRequestIsTheConferencesFirstAndStartsItsOnlyWait)
{
    conn.ClientSends(24, {{1, "alice"}, {57, "room"}, {52, "bob"}});
    conn.ServerSends(25, {{57, "room"}, {53, "bob"}});
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("CryptoRequest", GetMimeHeader(controls[0], "MessageType"));

    // The client's first text before any answer asks nothing more and waits
    // out what remains of the first request's time.
    clock.Advance(4);
    conn.ClientSends(29, {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, "hello room"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(conn.TakeServerPackets().empty());
    clock.Advance(8);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("hello room", sent[0]->GetKey(14));
}

TEST_F(YahooSession, EveryRequestLeavesWithItsWaitAlreadyRunning)
{
    // Whatever happens while a request is written (the answer, a clock
    // moved on seeing it) meets a running request timer.
    std::vector<std::string> written;
    conn.beforeWrite = [&](seAbstractMessage* message, bool toServer) {
        yahooMessage* m = dynamic_cast<yahooMessage*>(message);
        const std::string control = m != nullptr ? ControlText(*m) : std::string();
        if (!toServer || GetMimeHeader(control, "MessageType") != "CryptoRequest")
            return;
        const std::string room = GetMimeHeader(control, "VornConfID");
        yahooSessionData* c = room.empty() ? conn.FindConversation("alice | " + m->GetKey(5))
                                           : conn.FindConference(room);
        ASSERT_NE(nullptr, c);
        EXPECT_TRUE(c->IsRequestTimeoutArmed()) << m->GetKey(5);
        EXPECT_FALSE(c->requestTimer.IsExpired()) << m->GetKey(5);
        written.push_back(m->GetKey(5));
    };
    // The relay's own request for a text, and a joiner's.
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "hi"}});
    conn.ClientSends(24, {{1, "alice"}, {57, "room"}, {52, "carol"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    conn.ServerSends(25, {{57, "room"}, {53, "carol"}});
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::sort(written.begin(), written.end());
    EXPECT_EQ((std::vector<std::string>{"bob", "carol"}), written);
}

TEST_F(YahooSession, TextsDoNotOvertakeTheNegotiationTextThatLetsThePeerReadThem)
{
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "held one"}});
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    ASSERT_EQ(1u, Controls(conn.TakeServerPackets()).size());  // the request
    yahooSessionData* c = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, c);

    // The negotiator's last word waits its turn when the key is agreed on
    // this side: the peer confirms the key only once it has it.
    const std::string state = CONTROL_HEAD + "DH-MessageType: State\r\n\r\n";
    ASSERT_TRUE(c->ForwardRequest(state));
    convnet::InstallKey(*c, 0xaa);
    c->finished = 1;
    c->requestTimer.SetTimeout(0);
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "typed two"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(conn.TakeServerPackets().empty());

    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(state, ControlText(*sent[0]));
    for (size_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ(6, sent[i]->GetService());
        EXPECT_NE(std::string::npos, sent[i]->GetKey(14).find("KeyNum: 00000000000000aa\r\n"));
    }
    ExpectNone(sent, {"held", "typed"});
}

TEST_F(YahooSession, ConferenceControlTextsFindTheirRoomAndBringItsUsers)
{
    conn.ClientSends(24, {{1, "alice"}, {57, "opened"}, {52, "bob"}});
    conn.ServerSends(24, {{57, "room"}, {50, "Bob"}});
    conn.ClientSends(25, {{1, "alice"}, {57, "room"}, {3, "alice"}});
    conn.ServerSends(29, {{57, "room"}, {3, "bob"}, {14, "hi"}});
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConference("room");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, c->GetUserCount());
    conn.TakeClientPackets();
    conn.TakeServerPackets();

    // Until the room's negotiation is open, only a request may come from
    // someone it does not know: the inviter's, into a room the local user
    // joined. It names the other members. Anyone else's is ignored, before
    // it and after.
    const std::string request = CONTROL_HEAD + "Rcpt: alice\r\nMessageType: MultiCryptoRequest\r\n" +
                                "AsymmetricCipher: None;\r\nSymmetricCipher: AES-128;\r\n";
    std::string users = std::string("bob\0ALICE\0carol\0dave\0", 21);
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: room\r\n\r\n");
    ServerControl("bob", request + "VornConfID: opened\r\n\r\n");
    ServerControl("eve", request + "VornConfID: room\r\n\r\n");
    ServerControl("bob", request + "VornConfID: room\r\nVornConfUsers: " + Base64Encode(users) + "\r\n\r\n");
    ServerControl("eve", request + "VornConfID: room\r\n\r\n");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(c->HasUser("bob"));
    EXPECT_TRUE(c->HasUser("carol"));
    EXPECT_TRUE(c->HasUser("dave"));
    EXPECT_FALSE(c->HasUser("ALICE"));
    EXPECT_EQ(3, c->GetUserCount());
    EXPECT_EQ(0, conn.FindConference("opened")->GetUserCount());
    EXPECT_EQ(1u, config.LogLines("control data from bob, no participant of conference room, ignored").size());
    EXPECT_EQ(1u, config.LogLines("control data from bob, no participant of conference opened, ignored").size());
    EXPECT_EQ(2u, config.LogLines("control data from eve, no participant of conference room, ignored").size());
    conn.TakeClientPackets();
    conn.TakeServerPackets();

    // A room nobody knows, or a pair conversation named as a room: no
    // conversation; the packet reaches the client without its control data.
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    conn.TakeClientPackets();
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: nowhere\r\n\r\n");
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: alice | bob\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(3u, conn.GetConversationCount());
    std::vector<std::unique_ptr<yahooMessage>> shown = conn.TakeClientPackets();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(";0", shown[0]->GetKey(63));
    EXPECT_EQ(";0", shown[1]->GetKey(63));
}

TEST_F(YahooSession, ConferenceUserListsFromPeersAreCapped)
{
    conn.ServerSends(24, {{57, "room"}, {50, "bob"}});
    ASSERT_TRUE(conn.Pass());
    conn.ClientSends(25, {{1, "alice"}, {57, "room"}, {3, "alice"}});
    ASSERT_TRUE(conn.Pass());
    std::string users;
    for (int i = 0; i < 3 * YAHOO_MAX_CONFERENCE_USERS; ++i)
        users += "user" + std::to_string(i) + std::string(1, '\0');
    ServerControl("bob", CONTROL_HEAD + "MessageType: MultiCryptoRequest\r\nVornConfID: room\r\n" +
                             "VornConfUsers: " + Base64Encode(users) + "\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConference("room");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(YAHOO_MAX_CONFERENCE_USERS, c->GetUserCount());

    // Joins are capped too; a participant already in stays a participant.
    c->inviteList.push_back("joiner");
    conn.ServerSends(25, {{57, "room"}, {53, "joiner"}});
    ServerControl("user0", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: room\r\n\r\n");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(YAHOO_MAX_CONFERENCE_USERS, c->GetUserCount());
    EXPECT_FALSE(c->HasUser("joiner"));
    EXPECT_TRUE(c->HasUser("user0"));
    EXPECT_EQ(1u, config.LogLines("Yahoo: conference room is full (200 participants), joiner not added").size());
}

TEST_F(YahooSession, SplitControlTextIsJoinedBeforeTheConversationSeesIt)
{
    const std::string request = CONTROL_HEAD +
                                "Rcpt: alice\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: None\r\n" +
                                "SymmetricCipher: AES-128\r\nPadding: " + std::string(1000, 'p') +
                                "\r\nVia: peer\r\n\r\n";
    const std::string id = "00112233aabbccdd";
    const std::string first = "VornSplittedPacket: " + id + "-1/2\r\n" + request.substr(0, 900);
    const std::string last = "VornLastSplittedPacket: " + id + "-2/2\r\n" + request.substr(900);

    // The last piece first: nothing is done or shown until the text is whole.
    ServerControl("bob", last);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    EXPECT_EQ(1u, conn.GetReassembler().GetPendingCount());
    EXPECT_TRUE(conn.TakeClientPackets().empty());

    // A stranger's pieces in between push out no piece of Bob's.
    for (size_t i = 0; i < 2 * yahooSplitReassembler::MAX_PENDING; ++i)
    {
        char eveId[17];
        snprintf(eveId, sizeof eveId, "%016zx", i);
        ServerControl("eve", "VornSplittedPacket: " + std::string(eveId) + "-1/2\r\n" + request.substr(0, 900));
        ASSERT_TRUE(conn.Pass());
    }
    EXPECT_EQ(1 + yahooSplitReassembler::MAX_PENDING_PER_SENDER, conn.GetReassembler().GetPendingCount());

    ServerControl("bob", first);
    ASSERT_TRUE(conn.Pass());
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(yahooSplitReassembler::MAX_PENDING_PER_SENDER, conn.GetReassembler().GetPendingCount());
    yahooSessionData* c = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(conn.TakeClientPackets().empty());
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ("CryptoReply", GetMimeHeader(controls[0], "MessageType"));
    EXPECT_EQ("bob", GetMimeHeader(controls[0], "Rcpt"));

    // A malformed piece is dropped, not shown.
    ServerControl("bob", "VornSplittedPacket: zz-1/2\r\nA");
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(conn.TakeClientPackets().empty());
}

TEST_F(YahooSession, KeyedTextsThatCannotAllBeEncryptedAreNotForwarded)
{
    const uint64_t key = 0x00000000000000aaULL;
    // A text held for the key, one to a room.
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "held " + std::string(50000, 'h')}});
    conn.ClientSends(29, {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, "hello room"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    conn.TakeServerPackets();
    yahooSessionData* pair = conn.FindConversation("alice | bob");
    yahooSessionData* room = conn.FindConference("room");
    ASSERT_TRUE(pair != nullptr && room != nullptr);
    for (yahooSessionData* c : {pair, room})
    {
        convnet::InstallKey(*c, key);
        c->requestTimer.SetTimeout(0);
    }

    // The held text's encrypted form outgrows a packet: it is not sent at
    // all. The room's held text leaves encrypted.
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(29, sent[0]->GetService());
    EXPECT_EQ(std::string::npos, sent[0]->GetKey(14).find("hello room"));
    EXPECT_NE(std::string::npos, sent[0]->GetKey(14).find("KeyNum: 00000000000000aa\r\n"));
    EXPECT_EQ(1u, config.LogLines("text to 'bob' not forwarded: the encrypted text does not fit").size());

    struct Case
    {
        const char* what;
        uint16_t service;
        KeyList keys;
        const char* reason;
    };
    const std::string body = "my secret";
    const std::string proven = "X: 1\r\nYahooHeaderChecksum: " +
                               std::to_string(yahooMessage::Checksum(body)) + "\r\n\r\n" + body;
    const std::string tooLong(50000, 's');
    const char* const noFit = "the encrypted text does not fit";
    const char* const unreadable = "its text cannot be read";
    const char* const holdsNul = "it holds a NUL";
    const Case cases[] = {
        {"too long", 6, {{1, "alice"}, {5, "bob"}, {14, tooLong}}, noFit},
        {"too long for the room", 29, {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, tooLong}}, noFit},
        // An empty first text must not let the second leave as it is.
        {"several texts", 6, {{1, "alice"}, {5, "bob"}, {14, ""}, {14, body}}, unreadable},
        {"several texts to the room", 29,
         {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, "a"}, {14, body}}, unreadable},
        // What follows a NUL cannot be sealed: no byte of it may leave.
        {"text behind a NUL", 6, {{1, "alice"}, {5, "bob"}, {14, std::string("\0my secret", 10)}},
         holdsNul},
        {"text with a NUL", 6, {{1, "alice"}, {5, "bob"}, {14, std::string("hi\0my secret", 12)}}, holdsNul},
        {"text with a NUL to the room", 29,
         {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, std::string("\0my secret", 10)}}, holdsNul},
        // A block the client's text already carries: its body is the text
        // and leaves encrypted only.
        {"text with a proven block", 6, {{1, "alice"}, {5, "bob"}, {14, proven}}, nullptr},
    };
    for (const Case& c : cases)
    {
        config.ClearLog();
        conn.ClientSends(c.service, c.keys);
        ASSERT_TRUE(conn.Pass());
        sent = conn.TakeServerPackets();
        if (c.reason != nullptr)
        {
            EXPECT_TRUE(sent.empty()) << c.what;
            EXPECT_EQ(1u, config.LogLines(std::string("not forwarded: ") + c.reason).size()) << c.what;
            continue;
        }
        ASSERT_EQ(1u, sent.size()) << c.what;
        const std::string wire = sent[0]->GetKey(14);
        EXPECT_EQ(std::string::npos, wire.find(body)) << c.what;
        EXPECT_EQ(0u, wire.find("X: 1\r\nKeyNum: 00000000000000aa\r\nVia: ")) << c.what;
        EXPECT_EQ(wire.rfind("YahooHeaderChecksum: "), wire.find("YahooHeaderChecksum: ")) << c.what;
    }
}

TEST_F(YahooSession, AClientThatLostItsFramingEndsTheSession)
{
    // The client counts its text three bytes short: the rest of its packet
    // and the next packet would be read as a header and a payload.
    std::string miscounted = Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, "first"}}));
    miscounted[9] = static_cast<char>(miscounted[9] - 3);
    testnet::WriteFd(conn.clientFd, miscounted + Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, "second secret"}})));

    bool relaying = true;
    for (int i = 0; i < 3 && relaying; ++i)
        relaying = conn.Pass();
    EXPECT_FALSE(relaying);
    EXPECT_EQ(1u, config.LogLines("Yahoo: client packet without the \"YMSG\" mark").size());
    for (const std::string& packet : TakeRawPackets(conn.serverFd))
        EXPECT_EQ(std::string::npos, packet.find("secret"));
}

TEST_F(YahooSession, AClientTextCutShortByItsLengthNeverLeavesWhileAKeyIsAgreedOrAwaited)
{
    // The text pair without its closing separator, and what follows it.
    const std::string pairs = Pairs({{1, "alice"}, {5, "bob"}});
    const std::string text = "14" + SEP + "SECRETWORDS";
    const std::string after = Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, "after"}}));
    // A packet whose stated length is the given one, its bytes as written.
    auto stated = [](size_t length, const std::string& payload) {
        return Packet(6, payload).replace(8, 2, std::string{static_cast<char>(length >> 8),
                                                            static_cast<char>(length & 0xFF)});
    };
    struct Cut
    {
        const char* what;
        std::string bytes;
        size_t length;  // what the stated length takes in
    };
    const Cut cuts[] = {
        {"length ends inside the text", stated(pairs.size() + 7, pairs + text + SEP), pairs.size() + 7},
        {"length ends before the closing separator", stated((pairs + text).size(), pairs + text + SEP),
         (pairs + text).size()},
        {"text last, without closing separator", Packet(6, pairs + text), (pairs + text).size()},
    };
    enum State { KEYED, AWAITED, UNKEYED };
    const char* const stateNames[] = {"keyed", "awaiting its key", "unkeyed"};

    for (const Cut& cut : cuts)
        for (State state : {KEYED, AWAITED, UNKEYED})
        {
            const std::string what = std::string(cut.what) + ", " + stateNames[state];
            Connection conn;
            conn.Own()->localUser = "alice";
            config.ClearLog();
            // The conversation with Bob, asked to encrypt by a first text.
            conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "first"}});
            ASSERT_TRUE(conn.Pass()) << what;
            clock.Advance(state == UNKEYED ? 13 : 1);
            ASSERT_TRUE(conn.Pass()) << what;
            yahooSessionData* c = conn.FindConversation("alice | bob");
            ASSERT_NE(nullptr, c) << what;
            auto keyed = [&] {
                convnet::InstallKey(*c, 0xaa);
                c->requestTimer.SetTimeout(0);
                c->finished = 1;
            };
            if (state == KEYED)
                keyed();
            ASSERT_TRUE(conn.Pass()) << what;
            TakeRawPackets(conn.serverFd);

            // The session ends once its framing is lost; until then the
            // conversation's housekeeping runs.
            testnet::WriteFd(conn.clientFd, cut.bytes + after);
            for (int i = 0; i < 3 && conn.Pass(); ++i)
                continue;
            if (state == AWAITED)
            {
                keyed();
                conn.OnIdle();
            }
            const std::vector<std::string> sent = TakeRawPackets(conn.serverFd);
            if (state == UNKEYED)
            {
                // Passed as it was read.
                ASSERT_FALSE(sent.empty()) << what;
                EXPECT_TRUE(sent[0] == cut.bytes.substr(0, YAHOO_HEADER_LENGTH + cut.length)) << what;
                continue;
            }
            for (const std::string& packet : sent)
                for (const char* part : {"SECR", "WORDS"})
                    EXPECT_EQ(std::string::npos, packet.find(part)) << what;
            EXPECT_EQ(1u, config.LogLines("text to 'bob' not forwarded: its text cannot be read").size())
                << what;
        }
}

TEST_F(YahooSession, StrangersCannotPinTheTableAndAFullOneWithholdsNewTexts)
{
    // Rooms a remote user names make no conversation, however many: only
    // the local user's client makes one.
    size_t shown = 0;
    for (size_t i = 0; i < 2 * YAHOO_MAX_CONVERSATIONS; ++i)
    {
        conn.ServerSends(29, {{57, "room" + std::to_string(i)}, {3, "eve"}, {14, "hi"}});
        conn.ServerSends(25, {{57, "join" + std::to_string(i)}, {53, "eve"}});
        ASSERT_TRUE(conn.Pass());
        ASSERT_TRUE(conn.Pass());
        shown += conn.TakeClientPackets().size();
    }
    EXPECT_EQ(0u, conn.GetConversationCount());
    EXPECT_EQ(4 * YAHOO_MAX_CONVERSATIONS, shown);

    // Whoever writes makes a one-to-one conversation, which expires. These
    // hold a key, so none of them can make room for a new one.
    for (size_t i = 0; i < YAHOO_MAX_CONVERSATIONS; ++i)
    {
        const std::string peer = "peer" + std::to_string(i);
        conn.ServerSends(6, {{5, "alice"}, {4, peer}, {14, "hi"}});
        ASSERT_TRUE(conn.Pass());
        conn.TakeClientPackets();
        convnet::InstallKey(*conn.FindConversation("alice | " + peer), 0x1000 + i);
    }
    EXPECT_EQ(YAHOO_MAX_CONVERSATIONS, conn.GetConversationCount());

    // Full of conversations that cannot give way: the client's texts to a
    // new peer or room are withheld, one log line each; a new peer's text
    // reaches the client as it came.
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "secret one"}});
    conn.ClientSends(25, {{1, "alice"}, {57, "room"}, {3, "alice"}});
    conn.ClientSends(29, {{1, "alice"}, {57, "room"}, {53, "bob"}, {14, "secret two"}});
    conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hello"}});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(25, sent[0]->GetService());
    for (const char* id : {"alice | bob", "room"})
        EXPECT_EQ(1u, config.LogLines(std::string("conversations already, text to bob not forwarded "
                                                  "(VornConvID: ") + id + ")").size()) << id;
    std::vector<std::unique_ptr<yahooMessage>> received = conn.TakeClientPackets();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("hello", received[0]->GetKey(14));
    EXPECT_EQ(YAHOO_MAX_CONVERSATIONS, conn.GetConversationCount());

    EXPECT_TRUE(config.LogLines("Session forgotten").empty());

    // Once those conversations expired, a new one is made again.
    clock.Advance(YAHOO_IDLE_TIMEOUT + 1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "secret three"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_NE(nullptr, conn.FindConversation("alice | bob"));
    clock.Advance(1);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(1u, Controls(conn.TakeServerPackets()).size());

    // A conference packet without a room names no conversation.
    std::unique_ptr<yahooMessage> roomless = Message(29, {{1, "alice"}, {53, "bob"}, {14, "hi"}}, false);
    EXPECT_EQ(nullptr, conn.GetConversation(roomless.get()));
}

TEST_F(YahooSession, AFullTableMakesRoomFromTheStrangerUsedLongestAgo)
{
    // Strangers who each write once fill the table after a first
    // conversation, peer0's, set up as the case says; then Alice writes to a
    // new contact, Bob. The conversation used longest ago among those that
    // can give way goes, telling its peer nothing, and Bob's text goes on as
    // any first text does: a request, then the text once no answer came.
    const std::string request = CONTROL_HEAD + "Rcpt: alice\r\nMessageType: CryptoRequest\r\n"
                                "AsymmetricCipher: Diffie-Hellman;\r\nSymmetricCipher: AES-128;\r\n\r\n";
    std::unique_ptr<Connection> side;
    const auto writes = [&](const std::string& name) {
        side->ServerSends(6, {{5, "alice"}, {4, name}, {14, "hi"}});
        side->Pass();
    };
    const auto asks = [&] {
        ServerControlTo(*side, "peer0", request);
        for (int i = 0; i < 3; ++i)
        {
            side->Pass();
            clock.Advance(1);
        }
        yahooSessionData* c = side->FindConversation("alice | peer0");
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, c->negotiator);
        // The answer has left: only the negotiation keeps the place.
        ASSERT_EQ(0u, c->GetWaitingControlTextCount());
    };
    struct Case
    {
        const char* what;
        std::function<void()> first;  // peer0's conversation
        std::function<void()> last;   // once the table is full
        const char* forgotten;
    };
    const Case cases[] = {
        {"a stranger that wrote once", [&] { writes("peer0"); }, nullptr, "peer0"},
        {"a stranger that wrote again last", [&] { writes("peer0"); }, [&] { writes("peer0"); },
         "peer1"},
        {"a stranger whose conversation holds a key",
         [&] {
             writes("peer0");
             convnet::InstallKey(*side->FindConversation("alice | peer0"), 0x42);
         },
         nullptr, "peer1"},
        {"a stranger's relay negotiating", asks, nullptr, "peer1"},
        {"a stranger's relay that fell silent in the negotiation",
         [&] {
             asks();
             clock.Advance(NEGOTIATOR_TIMEOUT + 1);
             side->Pass();
         },
         nullptr, "peer0"},
        {"a contact the user wrote to, who never answered",
         [&] {
             side->ClientSends(6, {{1, "alice"}, {5, "peer0"}, {14, "hi"}});
             side->Pass();
             clock.Advance(SESSION_REQUEST_TIMEOUT + 1);
             side->Pass();
         },
         nullptr, "peer1"},
    };
    for (const Case& k : cases)
    {
        side.reset(new Connection());
        side->Own()->localUser = "alice";
        k.first();
        for (size_t i = 1; side->GetConversationCount() < YAHOO_MAX_CONVERSATIONS; ++i)
        {
            writes("peer" + std::to_string(i));
            side->TakeClientPackets();
        }
        if (k.last)
            k.last();
        side->TakeServerPackets();
        side->TakeClientPackets();
        config.ClearLog();

        side->ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "secret for bob"}});
        side->Pass();
        EXPECT_EQ(YAHOO_MAX_CONVERSATIONS, side->GetConversationCount()) << k.what;
        EXPECT_NE(nullptr, side->FindConversation("alice | bob")) << k.what;
        for (const std::string peer : {"peer0", "peer1"})
            EXPECT_EQ(peer == k.forgotten, side->FindConversation("alice | " + peer) == nullptr)
                << k.what << ": " << peer;
        EXPECT_EQ(1u, config.LogLines("Session forgotten").size()) << k.what;
        EXPECT_EQ(1u, config.LogLines(std::string("Yahoo: Session forgotten for alice/") + k.forgotten +
                                      ", 512 conversations open, to make room for bob "
                                      "(VornConvID: alice | bob)\n").size())
            << k.what;
        EXPECT_TRUE(config.LogLines("not forwarded").empty()) << k.what;

        clock.Advance(SESSION_REQUEST_TIMEOUT + 1);
        side->Pass();
        std::vector<std::string> toBob;
        for (const auto& m : side->TakeServerPackets())
        {
            EXPECT_NE(k.forgotten, m->GetKey(5)) << k.what;
            if (m->GetKey(5) == "bob")
                toBob.push_back(ControlText(*m).empty() ? m->GetKey(14)
                                                         : GetMimeHeader(ControlText(*m), "MessageType"));
        }
        EXPECT_EQ((std::vector<std::string>{"CryptoRequest", "secret for bob"}), toBob) << k.what;
    }
}

TEST_F(YahooSession, RawChunksAreLeftAlone)
{
    seGenericMessage chunk;
    EXPECT_EQ(0, conn.FilterMessage(&chunk, true));
    EXPECT_EQ(0, conn.CryptMessage(&chunk, false));
    EXPECT_EQ(0u, conn.GetConversationCount());
    EXPECT_EQ(nullptr, conn.CreateNickConverter());
}

}  // namespace

namespace
{

// The packets of a table as the client sends them to bob, and as the server
// brings them from bob.
struct PlainCase
{
    const char* what;
    uint16_t service;
    KeyList keys;
};

std::vector<PlainCase> PlainCases(bool fromServer)
{
    const std::pair<int, std::string> from = fromServer ? std::make_pair(4, std::string("bob"))
                                                        : std::make_pair(1, std::string("alice"));
    const std::pair<int, std::string> to = fromServer ? std::make_pair(5, std::string("alice"))
                                                      : std::make_pair(5, std::string("bob"));
    return {
        {"plain text", 6, {from, to, {14, "hello"}, {97, "1"}, {63, ";0"}}},
        {"text with a blank line", 6, {from, to, {14, "para one\r\n\r\npara two"}}},
        {"notice without a text", 77, {to, from, {13, "1"}, {49, "IMVIRONMENT"}}},
        {"text starting with a line break", 6, {from, to, {14, "\r\nhello"}}},
        {"text with a NUL", 6, {from, to, {14, std::string("hi\0there", 8)}}},
        {"room text with a blank line", 29,
         {{1, "alice"}, {57, "room"}, {fromServer ? 3 : 53, "bob"}, {14, "a\r\n\r\nb"}}},
    };
}

TEST(YahooPlainTexts, TextsTheRelayDoesNotEncryptLeaveByteForByte)
{
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    Config config("<messages></messages><parameters><allowunderlayervornflow>0</allowunderlayervornflow>"
                  "</parameters><yahoo><parameters><colorize>0</colorize></parameters></yahoo>");
    Connection conn;
    conn.Own()->localUser = "alice";

    // Held while the peer is asked, then let go when no answer comes.
    const std::vector<PlainCase> out = PlainCases(false);
    for (const PlainCase& c : out)
    {
        conn.ClientSends(c.service, c.keys);
        ASSERT_TRUE(conn.Pass());
    }
    clock.Advance(13);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::string> sent;
    for (const std::string& packet : TakeRawPackets(conn.serverFd))
        if (packet.find(";VORN\r\n") == std::string::npos)
            sent.push_back(packet);
    // The pair's and the room's texts may leave in either order.
    ASSERT_EQ(out.size(), sent.size());
    for (const PlainCase& c : out)
        EXPECT_EQ(1, std::count(sent.begin(), sent.end(), Packet(c.service, Pairs(c.keys)))) << c.what;

    for (const PlainCase& c : PlainCases(true))
    {
        conn.ServerSends(c.service, c.keys);
        ASSERT_TRUE(conn.Pass());
        std::vector<std::string> shown = TakeRawPackets(conn.clientFd);
        ASSERT_EQ(1u, shown.size()) << c.what;
        EXPECT_TRUE(Packet(c.service, Pairs(c.keys)) == shown[0]) << c.what;
    }
}

TEST(YahooPlainTexts, ABannerWithoutAKeyChangesTheTextOnly)
{
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    Config config("<messages><banner_out>${status}: ${message}</banner_out></messages><parameters>"
                  "<allowunderlayervornflow>0</allowunderlayervornflow></parameters>");
    Connection conn;
    conn.Own()->localUser = "alice";
    const KeyList before = {{1, "alice"}, {5, "bob"}, {14, "para one\r\n\r\npara two"}, {97, "1"}};
    conn.ClientSends(6, before);
    ASSERT_TRUE(conn.Pass());
    clock.Advance(13);
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Pairs({{1, "alice"}, {5, "bob"}, {14, "Unencrypted: para one\r\n\r\npara two"}, {97, "1"}}),
              sent[1]->GetPayload());
}

TEST(YahooUnderlayer, AClientSpeakingTheProtocolWithOneContactIsLeftAloneWithThatContactOnly)
{
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;  // the detection is on by default
    Connection conn;
    conn.Own()->localUser = "alice";

    // Carol's conversation has its key.
    conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hi alice"}});
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* carol = conn.FindConversation("alice | carol");
    ASSERT_NE(nullptr, carol);
    convnet::InstallKey(*carol, 0xaa);
    carol->requestTimer.SetTimeout(0);
    carol->finished = 1;
    conn.TakeClientPackets();

    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(conn.TakeServerPackets().empty());  // request delayed, text held

    // The client's own request to Bob is detected and relayed as it is,
    // after the text held before it.
    const std::string own = CONTROL_HEAD + "Rcpt: bob\r\nMessageType: CryptoRequest\r\n\r\n";
    conn.ClientSends(77, {{5, "bob"}, {14, ""}, {1, "alice"}, {63, ";VORN\r\n" + own}, {49, "IMVIRONMENT"}});
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("hi", sent[0]->GetKey(14));
    EXPECT_EQ(own, ControlText(*sent[1]));
    yahooSessionData* bob = conn.FindConversation("alice | bob");
    ASSERT_NE(nullptr, bob);
    EXPECT_FALSE(bob->layerOn);
    EXPECT_TRUE(carol->layerOn);
    EXPECT_TRUE(conn.Own()->layerOn);

    // Bob's control data reaches the client, a split text piece by piece as
    // it came.
    const std::string reply = CONTROL_HEAD + "Rcpt: alice\r\nMessageType: CryptoReply\r\n\r\n";
    const std::string pieces[] = {"VornSplittedPacket: 0123456789abcdef-1/2\r\n" + reply.substr(0, 20),
                                  "VornLastSplittedPacket: 0123456789abcdef-2/2\r\n" + reply.substr(20)};
    for (const std::string& text : {reply, pieces[0], pieces[1]})
        conn.ServerSends(77, {{5, "alice"}, {4, "bob"}, {14, ""}, {63, ";VORN\r\n" + text}, {49, "IMVIRONMENT"}});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> shown = conn.TakeClientPackets();
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ(reply, ControlText(*shown[0]));
    EXPECT_EQ(pieces[0], ControlText(*shown[1]));
    EXPECT_EQ(pieces[1], ControlText(*shown[2]));
    EXPECT_EQ(0u, conn.GetReassembler().GetPendingCount());

    // The client's own encrypted text to Bob leaves byte for byte; its text
    // to Carol is still encrypted by the relay.
    const std::string body = "ZW5jcnlwdGVk";
    const std::string block = "KeyNum: 00000000000000aa\r\nYahooHeaderChecksum: " +
                              std::to_string(yahooMessage::Checksum(body)) + "\r\n\r\n" + body;
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, block}});
    conn.ClientSends(6, {{1, "alice"}, {5, "carol"}, {14, "for carol only"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    sent = conn.TakeServerPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(block, sent[0]->GetKey(14));
    EXPECT_EQ(std::string::npos, sent[1]->GetKey(14).find("for carol"));
    EXPECT_NE(std::string::npos, sent[1]->GetKey(14).find("KeyNum: 00000000000000aa\r\n"));
}

}  // namespace
