// One Yahoo connection driven by hand: its table of conversations, the crypt
// step on each, conferences with invitations, joins and departures, idle
// expiry on a hand-moved clock, and split control texts from the server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/parser.h"
#include "engine/yahoo/yahoo_sessionconnection.h"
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
    void ServerControl(const std::string& peer, const std::string& text)
    {
        conn.ServerSends(77, {{5, "alice"}, {4, peer}, {14, ""}, {63, ";VORN\r\n" + text},
                              {49, "IMVIRONMENT"}});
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

    // The first text asks the peer to encrypt and waits for the answer.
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
    std::vector<std::unique_ptr<yahooMessage>> sent = early.TakeServerPackets();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("", sent[0]->GetKey(1));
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
    clock.Advance(2);
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "again"}});
    ASSERT_TRUE(conn.Pass());
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("CryptoRequest", GetMimeHeader(controls[0], "MessageType"));
}

TEST_F(YahooSession, SilentPairsExpireButConferencesDoNot)
{
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    conn.ServerSends(6, {{5, "alice"}, {4, "carol"}, {14, "hi"}});
    conn.ServerSends(29, {{57, "room"}, {3, "dave"}, {14, "hi all"}});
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
    EXPECT_NE(nullptr, conn.FindConversation("room"));
    EXPECT_EQ(2u, config.LogLines("Yahoo: Session timeout for alice/").size());

    // Only the encrypted conversation says goodbye, once.
    std::vector<std::string> controls = Controls(conn.TakeServerPackets());
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ("SessionClosed", GetMimeHeader(controls[0], "MessageType"));

    clock.Advance(10 * YAHOO_IDLE_TIMEOUT);
    ASSERT_TRUE(conn.Pass());
    EXPECT_NE(nullptr, conn.FindConversation("room"));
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
    yahooSessionData* c = conn.FindConversation("room");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("room", c->conferenceId);
    EXPECT_EQ(0, c->GetUserCount());
    ASSERT_EQ(YAHOO_MAX_LIST_NAMES, c->inviteList.size());
    EXPECT_EQ("U99", c->inviteList.back());
    EXPECT_EQ(1u, conn.TakeServerPackets().size());

    // The first invitee to join is asked at once; the server's spelling of
    // the name need not match the invitation's.
    conn.ServerSends(25, {{57, "room"}, {53, "u0"}});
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
    ASSERT_EQ(c, conn.FindConversation("room"));
    conn.ServerSends(27, {{57, "room"}, {56, "u1"}});
    conn.ServerSends(27, {{57, "room"}, {56, "stranger"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(nullptr, conn.FindConversation("room"));
    EXPECT_EQ(1u, config.LogLines("Yahoo: last user has left the conference (VornConvID: room))").size());

    // A departure from a room without conversation makes none; the local
    // user's departure ends the room.
    conn.ServerSends(27, {{57, "room"}, {56, "u5"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
    conn.ClientSends(25, {{57, "other"}, {3, "alice"}});
    ASSERT_TRUE(conn.Pass());
    ASSERT_NE(nullptr, conn.FindConversation("other"));
    conn.ClientSends(27, {{57, "other"}, {3, "alice"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetConversationCount());
}

TEST_F(YahooSession, ConferenceControlTextsFindTheirRoomAndBringItsUsers)
{
    conn.ServerSends(29, {{57, "room"}, {3, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConversation("room");
    ASSERT_NE(nullptr, c);
    conn.TakeClientPackets();
    conn.TakeServerPackets();

    std::string users = std::string("bob\0ALICE\0carol\0dave\0", 21);
    ServerControl("bob", CONTROL_HEAD + "Rcpt: alice\r\nMessageType: Nothing\r\nVornConfID: room\r\n" +
                             "VornConfUsers: " + Base64Encode(users) + "\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(c->HasUser("carol"));
    EXPECT_TRUE(c->HasUser("dave"));
    EXPECT_FALSE(c->HasUser("ALICE"));
    EXPECT_EQ(3, c->GetUserCount());

    // A room nobody knows, or a pair conversation named as a room: no
    // conversation; the packet reaches the client without its control data.
    conn.ServerSends(6, {{5, "alice"}, {4, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    conn.TakeClientPackets();
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: nowhere\r\n\r\n");
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: alice | bob\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(2u, conn.GetConversationCount());
    std::vector<std::unique_ptr<yahooMessage>> shown = conn.TakeClientPackets();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(";0", shown[0]->GetKey(63));
    EXPECT_EQ(";0", shown[1]->GetKey(63));
}

TEST_F(YahooSession, ConferenceUserListsFromPeersAreCapped)
{
    conn.ServerSends(29, {{57, "room"}, {3, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    std::string users;
    for (int i = 0; i < 3 * YAHOO_MAX_CONFERENCE_USERS; ++i)
        users += "user" + std::to_string(i) + std::string(1, '\0');
    ServerControl("bob", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: room\r\n" +
                             "VornConfUsers: " + Base64Encode(users) + "\r\n\r\n");
    ASSERT_TRUE(conn.Pass());
    yahooSessionData* c = conn.FindConversation("room");
    EXPECT_EQ(YAHOO_MAX_CONFERENCE_USERS, c->GetUserCount());

    // Joins and further senders of the room's control texts are capped too;
    // a participant already in stays a participant.
    c->inviteList.push_back("joiner");
    conn.ServerSends(25, {{57, "room"}, {53, "joiner"}});
    ServerControl("sender", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: room\r\n\r\n");
    ServerControl("user0", CONTROL_HEAD + "MessageType: Nothing\r\nVornConfID: room\r\n\r\n");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(YAHOO_MAX_CONFERENCE_USERS, c->GetUserCount());
    EXPECT_FALSE(c->HasUser("joiner"));
    EXPECT_FALSE(c->HasUser("sender"));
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

    ServerControl("bob", first);
    ASSERT_TRUE(conn.Pass());
    EXPECT_EQ(0u, conn.GetReassembler().GetPendingCount());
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

TEST_F(YahooSession, ConversationTableIsCapped)
{
    for (size_t i = 0; i <= YAHOO_MAX_CONVERSATIONS; ++i)
    {
        std::unique_ptr<yahooMessage> m =
            Message(6, {{5, "alice"}, {4, "peer" + std::to_string(i)}, {14, "hi"}}, true);
        yahooSessionData* c = conn.GetConversation(m.get());
        EXPECT_EQ(i < YAHOO_MAX_CONVERSATIONS, c != nullptr) << i;
    }
    EXPECT_EQ(YAHOO_MAX_CONVERSATIONS, conn.GetConversationCount());
    // A conference packet without a room names no conversation either.
    std::unique_ptr<yahooMessage> roomless = Message(29, {{3, "bob"}, {14, "hi"}}, true);
    EXPECT_EQ(nullptr, conn.GetConversation(roomless.get()));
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

TEST(YahooUnderlayer, AClientSpeakingTheProtocolItselfIsLeftAlone)
{
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;  // the detection is on by default
    Connection conn;
    conn.Own()->localUser = "alice";

    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, "hi"}});
    ASSERT_TRUE(conn.Pass());
    EXPECT_TRUE(conn.TakeServerPackets().empty());  // request delayed, text held

    // The client's own request is detected and relayed as it is, after the
    // text held before it.
    const std::string own = CONTROL_HEAD + "Rcpt: bob\r\nMessageType: CryptoRequest\r\n\r\n";
    conn.ClientSends(77, {{5, "bob"}, {14, ""}, {1, "alice"}, {63, ";VORN\r\n" + own}, {49, "IMVIRONMENT"}});
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> sent = conn.TakeServerPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("hi", sent[0]->GetKey(14));
    EXPECT_EQ(own, ControlText(*sent[1]));
    EXPECT_FALSE(conn.Own()->layerOn);

    // The peer's control data reaches the client.
    const std::string reply = CONTROL_HEAD + "Rcpt: alice\r\nMessageType: CryptoReply\r\n\r\n";
    conn.ServerSends(77, {{5, "alice"}, {4, "bob"}, {14, ""}, {63, ";VORN\r\n" + reply}, {49, "IMVIRONMENT"}});
    ASSERT_TRUE(conn.Pass());
    std::vector<std::unique_ptr<yahooMessage>> shown = conn.TakeClientPackets();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(reply, ControlText(*shown[0]));

    // The client's own encrypted text leaves byte for byte.
    const std::string body = "ZW5jcnlwdGVk";
    const std::string block = "KeyNum: 00000000000000aa\r\nYahooHeaderChecksum: " +
                              std::to_string(yahooMessage::Checksum(body)) + "\r\n\r\n" + body;
    conn.ClientSends(6, {{1, "alice"}, {5, "bob"}, {14, block}});
    ASSERT_TRUE(conn.Pass());
    sent = conn.TakeServerPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(block, sent[0]->GetKey(14));
}

}  // namespace
