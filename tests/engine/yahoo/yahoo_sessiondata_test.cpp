// Yahoo conversations sending control texts: pacing, conference tags, cutting
// into pieces and the recipients; and the joining of received pieces.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/yahoo/yahoo_sessiondata.h"
#include "tools/mime.h"
#include "tools/text.h"
#include "tools/timeout.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

const char* const NO_UNDERLAYER =
    "<parameters><allowunderlayervornflow>0</allowunderlayervornflow></parameters>";

// A control text of exactly length bytes addressed to rcpt (none when empty).
std::string ControlOfLength(size_t length, const std::string& rcpt = "bob")
{
    std::string head = rcpt.empty() ? std::string() : "Rcpt: " + rcpt + "\r\n";
    head += "MessageType: Filler\r\nX: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

class YahooSendRequest : public ::testing::Test
{
protected:
    YahooSendRequest() : config(NO_UNDERLAYER), c(&conn, "alice")
    {
        c.localUser = "alice";
        c.peer = "bob";
        c.SetUserLevel("bob", 0);
        clock.Advance(5);  // past the pacing of the new conversation
    }

    // Sends and returns the packets written toward the server.
    std::vector<std::unique_ptr<yahooMessage>> Send(const std::string& text)
    {
        EXPECT_TRUE(c.SendRequest(text, false));
        EXPECT_TRUE(c.SendDueControlTexts());
        clock.Advance(5);
        return conn.TakeServerPackets();
    }

    convnet::ScopedClock clock;
    testnet::ScopedConfig config;
    Connection conn;
    yahooSessionData c;
};

TEST_F(YahooSendRequest, LongTextsLeaveInNumberedPiecesThatJoinAgain)
{
    struct Case
    {
        size_t length;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {60, {60}},
        {900, {900}},
        {901, {900, 1}},
        {1800, {900, 900}},
        {1801, {900, 900, 1}},
    };
    const std::regex line("^Vorn(Last)?SplittedPacket: ([0-9a-f]{16})-([0-9]+)/([0-9]+)\r\n");
    for (const Case& k : cases)
    {
        const std::string text = ControlOfLength(k.length);
        std::vector<std::unique_ptr<yahooMessage>> sent = Send(text);
        ASSERT_EQ(k.pieces.size(), sent.size()) << k.length;
        std::string id;
        yahooSplitReassembler joiner;
        std::string whole;
        for (size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ("bob", sent[i]->GetKey(5));
            EXPECT_EQ("alice", sent[i]->GetKey(1));
            std::string piece = ControlText(*sent[i]);
            EXPECT_EQ(std::string::npos, piece.find("VornConfID")) << k.length;
            if (k.pieces.size() == 1)
            {
                EXPECT_EQ(text, piece);
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_search(piece, m, line)) << piece.substr(0, 60);
            EXPECT_EQ(i + 1 == sent.size(), m[1].matched);
            if (i == 0)
                id = m[2];
            EXPECT_EQ(id, m[2].str());
            EXPECT_EQ(std::to_string(i + 1), m[3].str());
            EXPECT_EQ(std::to_string(k.pieces.size()), m[4].str());
            EXPECT_EQ(k.pieces[i], piece.size() - m[0].length());
            yahooSplitReassembler::Result r = joiner.Add("alice", piece, whole);
            EXPECT_EQ(i + 1 == sent.size() ? yahooSplitReassembler::SPLIT_COMPLETE
                                           : yahooSplitReassembler::SPLIT_HELD,
                      r);
        }
        if (k.pieces.size() > 1)
        {
            EXPECT_EQ(text, whole) << k.length;
        }
    }
}

TEST_F(YahooSendRequest, WithoutRecipientEveryParticipantGetsEachPiece)
{
    c.SetUserLevel("carol", 0);
    std::vector<std::unique_ptr<yahooMessage>> sent = Send(ControlOfLength(1000, ""));
    ASSERT_EQ(4u, sent.size());
    // Piece by piece, to each participant in name order.
    EXPECT_EQ("bob", sent[0]->GetKey(5));
    EXPECT_EQ("carol", sent[1]->GetKey(5));
    EXPECT_EQ("bob", sent[2]->GetKey(5));
    EXPECT_EQ("carol", sent[3]->GetKey(5));
    EXPECT_EQ(ControlText(*sent[0]), ControlText(*sent[1]));
    const std::string log = config.Log();
    EXPECT_NE(std::string::npos, log.find("*** -> bob <- ***\r\n"));
    EXPECT_NE(std::string::npos, log.find("*** -> carol <- ***\r\n"));

    // Nothing to send, or nobody to send it to.
    EXPECT_TRUE(Send("").empty());
    c.RemoveUser("bob");
    c.RemoveUser("carol");
    EXPECT_TRUE(Send(ControlOfLength(100, "")).empty());
}

TEST_F(YahooSendRequest, ConferenceTextsNameTheRoomAndGroupRequestsTheUsers)
{
    c.conferenceId = "Room 1";
    c.SetUserLevel("ann", 0);
    c.SetUserLevel("cy", 0);
    const std::string multi =
        "Rcpt: cy\r\nMessageType: multicryptorequest\r\nAsymmetricCipher: None;\r\n\r\n";
    std::vector<std::unique_ptr<yahooMessage>> sent = Send(multi);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("cy", sent[0]->GetKey(5));
    std::string text = ControlText(*sent[0]);
    EXPECT_EQ("Room 1", GetMimeHeader(text, "VornConfID"));
    EXPECT_EQ(std::string("ann\0bob\0cy\0", 11), Base64Decode(GetMimeHeader(text, "VornConfUsers")));
    EXPECT_EQ(text.size() - 4, text.find("\r\n\r\n"));

    // A pair request, or a text without recipient, names no users.
    sent = Send("Rcpt: cy\r\nMessageType: CryptoRequest\r\n\r\n");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("", GetMimeHeader(ControlText(*sent[0]), "VornConfUsers"));
    sent = Send("MessageType: SessionClosed\r\n\r\n");
    ASSERT_EQ(3u, sent.size());
    for (auto& m : sent)
    {
        EXPECT_EQ("Room 1", GetMimeHeader(ControlText(*m), "VornConfID"));
        EXPECT_EQ("", GetMimeHeader(ControlText(*m), "VornConfUsers"));
    }
}

TEST_F(YahooSendRequest, EveryPacketCarriesTheConversationsSessionId)
{
    yahooMessage source;
    source.SetSessionId(0xA1B2C3D4);
    c.SetSessionIdFrom(&source);
    std::vector<std::unique_ptr<yahooMessage>> sent = Send(ControlOfLength(2000));
    ASSERT_EQ(3u, sent.size());
    for (auto& m : sent)
        EXPECT_EQ(0xA1B2C3D4u, m->GetSessionId());
}

TEST_F(YahooSendRequest, TextsWithinASecondWaitTheirTurnAndTheSessionKnowsWhen)
{
    // The conversation's last text left long ago: the first leaves at once.
    // Its followers wait half a second each, a text cut in pieces as one.
    EXPECT_TRUE(c.SendRequest(ControlOfLength(50), false));
    EXPECT_TRUE(c.SendRequest(ControlOfLength(1000), false));
    EXPECT_TRUE(c.SendRequest(ControlOfLength(60), false));
    stTimeoutWatchReset();
    EXPECT_TRUE(c.SendDueControlTexts());
    EXPECT_EQ(1u, conn.TakeServerPackets().size());
    EXPECT_EQ(stClockNowMs() + YAHOO_THROTTLE_PAUSE_MS, stTimeoutWatchNext());
    EXPECT_TRUE(c.SendDueControlTexts());
    EXPECT_TRUE(conn.TakeServerPackets().empty());
    clock.Advance(1);
    EXPECT_TRUE(c.SendDueControlTexts());
    EXPECT_EQ(2u, conn.TakeServerPackets().size());
    EXPECT_EQ(1u, c.GetWaitingControlTextCount());
    clock.Advance(1);
    EXPECT_TRUE(c.SendDueControlTexts());
    EXPECT_EQ(1u, conn.TakeServerPackets().size());
    EXPECT_FALSE(c.HasWaitingControlTexts());

    // A conversation made less than a second ago waits too.
    yahooSessionData fresh(&conn, "alice");
    fresh.SetUserLevel("bob", 0);
    EXPECT_TRUE(fresh.SendRequest(ControlOfLength(50), false));
    EXPECT_TRUE(fresh.SendDueControlTexts());
    EXPECT_TRUE(conn.TakeServerPackets().empty());
    clock.Advance(1);
    EXPECT_TRUE(fresh.SendDueControlTexts());
    EXPECT_EQ(1u, conn.TakeServerPackets().size());
}

TEST(YahooSendRequestRealClock, TheWaitIsHalfASecond)
{
    testnet::ScopedConfig config(NO_UNDERLAYER);
    Connection conn;
    yahooSessionData c(&conn, "alice");
    c.SetUserLevel("bob", 0);
    EXPECT_TRUE(c.SendRequest(ControlOfLength(50), false));
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    while (c.HasWaitingControlTexts() && ElapsedMs(start) < 2000)
    {
        EXPECT_TRUE(c.SendDueControlTexts());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long waited = ElapsedMs(start);
    EXPECT_GE(waited, 450);
    EXPECT_LT(waited, 900);
    EXPECT_EQ(1u, conn.TakeServerPackets().size());
}

TEST_F(YahooSendRequest, WaitingTextsAreCapped)
{
    for (size_t i = 0; i < YAHOO_MAX_WAITING_TEXTS; ++i)
        EXPECT_TRUE(c.SendRequest(ControlOfLength(50), false));
    EXPECT_FALSE(c.SendRequest(ControlOfLength(50), false));
    EXPECT_EQ(YAHOO_MAX_WAITING_TEXTS, c.GetWaitingControlTextCount());
    EXPECT_NE(std::string::npos, config.Log().find("control texts to bob wait already, one more not sent"));
}

TEST_F(YahooSendRequest, ControlTextsWaitingInAllConversationsAreBoundedInBytes)
{
    // Many conversations of the session have texts waiting at once. Those
    // that only other users' traffic made are refused once the waiting texts
    // reach the bound less its reserve; the user's own go on to the whole
    // bound. The newest text past it is dropped.
    const std::string text = ControlOfLength(800);
    std::vector<std::unique_ptr<yahooSessionData>> others;
    size_t accepted = 0;
    auto fillUntilRefused = [&](bool own) {
        bool refused = false;
        while (!refused && others.size() < 100)
        {
            others.emplace_back(new yahooSessionData(&conn, "alice"));
            yahooSessionData& other = *others.back();
            other.clientTookPart = own;
            other.peer = "peer" + std::to_string(others.size());
            other.SetUserLevel(other.peer, 0);
            for (size_t i = 0; i < YAHOO_MAX_WAITING_TEXTS && !refused; ++i)
            {
                refused = !other.SendRequest(text, false);
                accepted += refused ? 0 : 1;
            }
        }
        return refused;
    };
    struct Stage
    {
        bool own;
        size_t bound;
    };
    size_t refusals = 0;
    for (const Stage& stage : {Stage{false, YAHOO_MAX_WAITING_CONTROL_BYTES - YAHOO_RESERVED_CONTROL_BYTES},
                               Stage{true, YAHOO_MAX_WAITING_CONTROL_BYTES}})
    {
        ASSERT_TRUE(fillUntilRefused(stage.own)) << stage.own;
        const size_t bytes = conn.GetWaitingControlBytes();
        EXPECT_LE(bytes, stage.bound) << stage.own;
        EXPECT_GT(bytes + bytes / accepted, stage.bound) << stage.own;
        EXPECT_EQ(++refusals, vorntest::CountOf(config.Log(), "bytes already, one of ")) << stage.own;
        EXPECT_FALSE(c.SendRequest(text, false)) << stage.own;
        ++refusals;
    }

    // The waiting texts leave in turn, each conversation at its pace, and
    // give their bytes back; the dropped ones never leave.
    size_t left = 0;
    for (size_t round = 0; round <= YAHOO_MAX_WAITING_TEXTS; ++round)
    {
        for (auto& other : others)
            EXPECT_TRUE(other->SendDueControlTexts());
        left += conn.TakeServerPackets().size();
        clock.Advance(1);
    }
    EXPECT_EQ(accepted, left);
    EXPECT_EQ(0u, conn.GetWaitingControlBytes());
    EXPECT_EQ(1u, Send(text).size());

    // A conversation that goes gives back the bytes of what still waited.
    EXPECT_TRUE(others.front()->SendRequest(text, false));
    EXPECT_NE(0u, conn.GetWaitingControlBytes());
    others.clear();
    EXPECT_EQ(0u, conn.GetWaitingControlBytes());
}

TEST_F(YahooSendRequest, AFailedWriteStopsTheText)
{
    c.SetUserLevel("carol", 0);
    conn.CloseServerSocket();
    EXPECT_TRUE(c.SendRequest(ControlOfLength(2000, ""), false));
    EXPECT_FALSE(c.SendDueControlTexts());
    EXPECT_FALSE(c.HasWaitingControlTexts());
}

// --- Joining pieces ----------------------------------------------------------------

std::string PieceOf(const std::string& id, unsigned n, unsigned total, const std::string& body,
                    bool last = false)
{
    return std::string(last ? "VornLastSplittedPacket: " : "VornSplittedPacket: ") + id + "-" +
           std::to_string(n) + "/" + std::to_string(total) + "\r\n" + body;
}

const std::string ID1 = "0123456789abcdef";
const std::string ID2 = "fedcba9876543210";

TEST(YahooSplitReassembler, PiecesInAnyOrderJoinOnceWhole)
{
    convnet::ScopedClock clock;
    yahooSplitReassembler r;
    std::string whole;
    EXPECT_EQ(yahooSplitReassembler::SPLIT_NONE, r.Add("bob", "MessageType: X\r\n\r\n", whole));
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 3, 3, "C", true), whole));
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 1, 3, "A"), whole));
    // The same id from another sender is another text.
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("eve", PieceOf(ID1, 2, 3, "evil"), whole));
    // A repeated piece replaces itself.
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 1, 3, "A"), whole));
    EXPECT_EQ(2u, r.GetPendingCount());
    EXPECT_EQ(yahooSplitReassembler::SPLIT_COMPLETE, r.Add("bob", PieceOf(ID1, 2, 3, "B\r\n"), whole));
    EXPECT_EQ("AB\r\nC", whole);
    EXPECT_EQ(1u, r.GetPendingCount());
}

TEST(YahooSplitReassembler, BadPiecesAreRefused)
{
    convnet::ScopedClock clock;
    const std::string cases[] = {
        "VornSplittedPacket: 0123-1/2\r\nA",              // short id
        "VornSplittedPacket: 0123456789abcdeg-1/2\r\nA",  // not hexadecimal
        "VornSplittedPacket: " + ID1 + "-1/2A",           // no line end
        "VornSplittedPacket: " + ID1 + "-/2\r\nA",        // no number
        "VornSplittedPacket: " + ID1 + "-123456/2\r\nA",  // six digits
        PieceOf(ID1, 0, 2, "A"),                          // numbered from 1
        PieceOf(ID1, 3, 2, "A"),                          // past the count
        PieceOf(ID1, 1, 1, "A"),                          // one piece is no split
        PieceOf(ID1, 2, 2, "A"),                          // last number without last line
        PieceOf(ID1, 1, 2, "A", true),                    // last line on another number
        PieceOf(ID1, 1, yahooSplitReassembler::MAX_PIECES + 1, "A"),
    };
    for (const std::string& piece : cases)
    {
        yahooSplitReassembler r;
        std::string whole = "unchanged";
        EXPECT_EQ(yahooSplitReassembler::SPLIT_REFUSED, r.Add("bob", piece, whole)) << piece;
        EXPECT_EQ(0u, r.GetPendingCount());
        EXPECT_EQ("unchanged", whole);
    }
}

TEST(YahooSplitReassembler, AChangedPieceCountForgetsTheText)
{
    convnet::ScopedClock clock;
    yahooSplitReassembler r;
    std::string whole;
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 1, 3, "A"), whole));
    EXPECT_EQ(yahooSplitReassembler::SPLIT_REFUSED, r.Add("bob", PieceOf(ID1, 2, 2, "B", true), whole));
    EXPECT_EQ(0u, r.GetPendingCount());
}

TEST(YahooSplitReassembler, WhatAPeerCanMakeItHoldIsCapped)
{
    convnet::ScopedClock clock;
    std::string whole;
    {
        // Bytes per text.
        yahooSplitReassembler r;
        const unsigned total = yahooSplitReassembler::MAX_PIECES;
        const std::string body(yahooSplitReassembler::MAX_TEXT_LENGTH / (total - 1) + 1, 'x');
        yahooSplitReassembler::Result last = yahooSplitReassembler::SPLIT_HELD;
        unsigned n = 1;
        for (; n < total && last == yahooSplitReassembler::SPLIT_HELD; ++n)
            last = r.Add("bob", PieceOf(ID1, n, total, body), whole);
        EXPECT_EQ(yahooSplitReassembler::SPLIT_REFUSED, last);
        EXPECT_EQ(0u, r.GetPendingCount());
    }
    {
        // A sender makes room among his own texts only, the one that waited
        // longest going first; many senders fill the total, and past it a
        // new text is refused. Bob's half-received text is never pushed out.
        auto id = [](size_t i) {
            char text[17];
            snprintf(text, sizeof text, "%016zx", i);
            return std::string(text);
        };
        yahooSplitReassembler r;
        EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 1, 2, "A"), whole));
        for (size_t i = 0; i < 3 * yahooSplitReassembler::MAX_PENDING; ++i)
            EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("eve", PieceOf(id(i), 1, 2, "x"), whole));
        EXPECT_EQ(1 + yahooSplitReassembler::MAX_PENDING_PER_SENDER, r.GetPendingCount());
        // Eve's first texts lost their first piece: a last one starts its
        // text anew; her latest text is still there.
        EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("eve", PieceOf(id(0), 2, 2, "B", true), whole));
        const size_t latest = 3 * yahooSplitReassembler::MAX_PENDING - 1;
        EXPECT_EQ(yahooSplitReassembler::SPLIT_COMPLETE,
                  r.Add("eve", PieceOf(id(latest), 2, 2, "B", true), whole));
        EXPECT_EQ(yahooSplitReassembler::MAX_PENDING_PER_SENDER, r.GetPendingCount());

        for (size_t n = 0; n < yahooSplitReassembler::MAX_PENDING; ++n)
            for (size_t i = 0; i < yahooSplitReassembler::MAX_PENDING_PER_SENDER; ++i)
                r.Add("eve" + std::to_string(n), PieceOf(id(i), 1, 2, "x"), whole);
        EXPECT_EQ(yahooSplitReassembler::MAX_PENDING, r.GetPendingCount());
        EXPECT_EQ(yahooSplitReassembler::SPLIT_REFUSED, r.Add("dave", PieceOf(ID2, 1, 2, "x"), whole));
        EXPECT_EQ(yahooSplitReassembler::SPLIT_COMPLETE, r.Add("bob", PieceOf(ID1, 2, 2, "B", true), whole));
        EXPECT_EQ("AB", whole);
    }
}

TEST(YahooSplitReassembler, IncompleteTextsAreForgottenAfterAWhile)
{
    convnet::ScopedClock clock;
    yahooSplitReassembler r;
    std::string whole;
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 1, 2, "A"), whole));
    clock.Advance(yahooSplitReassembler::PIECE_TIMEOUT);
    r.Expire();
    EXPECT_EQ(1u, r.GetPendingCount());
    clock.Advance(1);
    r.Expire();
    EXPECT_EQ(0u, r.GetPendingCount());
    // Its missing piece now arrives alone and completes nothing.
    EXPECT_EQ(yahooSplitReassembler::SPLIT_HELD, r.Add("bob", PieceOf(ID1, 2, 2, "B", true), whole));
}

TEST(YahooInvitations, AnInviterMakesRoomOnlyAmongHisOwnAndTheyAreForgottenAfterAWhile)
{
    convnet::ScopedClock clock;
    yahooInvitations book;
    using Names = std::set<std::string>;
    std::vector<std::string> many;
    for (size_t i = 0; i < 3 * yahooInvitations::MAX_MEMBERS; ++i)
        many.push_back("member" + std::to_string(i));
    ASSERT_TRUE(book.Note("Room", "bob", many));
    // Bob invites again: the room's invitation is renewed, not doubled.
    ASSERT_TRUE(book.Note("Room", "bob", {"carol", "dave"}));
    ASSERT_TRUE(book.Note("Other", "bob", {"erin"}));

    // One stranger again and again: only his own oldest make room.
    for (size_t i = 0; i < 3 * yahooInvitations::MAX_INVITATIONS; ++i)
        EXPECT_TRUE(book.Note("room" + std::to_string(i), "mallory", {}));
    EXPECT_EQ(2 + yahooInvitations::MAX_PER_INVITER, book.GetCount());
    // Many strangers fill every place; past that a new one is not noted.
    for (size_t i = 0; book.GetCount() < yahooInvitations::MAX_INVITATIONS; ++i)
        ASSERT_TRUE(book.Note("room", "eve" + std::to_string(i), {}));
    EXPECT_FALSE(book.Note("room", "trudy", {}));

    EXPECT_EQ((Names{"bob", "carol", "dave"}), book.Take("Room"));
    EXPECT_TRUE(book.Take("Room").empty());
    EXPECT_EQ(yahooInvitations::MAX_INVITATIONS - 1, book.GetCount());

    // An invitation names at most so many members.
    ASSERT_TRUE(book.Note("Big", "bob", many));
    EXPECT_EQ(1 + yahooInvitations::MAX_MEMBERS, book.Take("Big").size());

    clock.Advance(yahooInvitations::INVITATION_TIMEOUT - 1);
    ASSERT_TRUE(book.Note("Other", "bob", {"erin"}));
    clock.Advance(2);
    book.Expire();
    EXPECT_EQ(1u, book.GetCount());
    EXPECT_EQ((Names{"bob", "erin"}), book.Take("Other"));

    // Two invitations into rooms of one name: the join names whose the user
    // took up, and the other's names count for nothing. Both are used up.
    ASSERT_TRUE(book.Note("Same", "bob", {"carol"}));
    ASSERT_TRUE(book.Note("Same", "mallory", {"trudy"}));
    EXPECT_EQ((Names{"bob", "carol"}), book.Take("Same", {"bob", "dave"}));
    EXPECT_EQ(0u, book.GetCount());
}

}  // namespace
