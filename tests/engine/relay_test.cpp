// The relay step on socket pairs: what each hook answer does to a message
// (written, deleted, queued, left alone) and to the side it came from.
#include <gtest/gtest.h>

#include <vector>

#include "engine/sessiondata.h"
#include "testnet.h"

namespace {

using testnet::LineMessage;
using testnet::Session;

constexpr int NO_CRYPT = -1;  // the hook must not be called

// One row of the flag tables: the line one side writes, the fixed answers of both hooks, and what
// a single relay pass must then do with the message and its source side.
struct FlagCase
{
    const char* name;
    const char* line;  // sent by the source side
    RelayFlags filter;
    int crypt;  // NO_CRYPT: must not reach the crypt hook
    bool written;
    bool deleted;
    bool queued;
    bool result;        // RelayMessages' answer
    bool sourceClosed;  // the side the message came from was shut down
};

class RelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SocketPair gives the session's socket and stores the other end in the fd, which the test
        // writes to as the peer and reads back from.
        stSocket* client = testnet::SocketPair(clientFd);
        stSocket* server = testnet::SocketPair(serverFd);
        ASSERT_TRUE(client && server);
        client->SetTimeout(2);
        server->SetTimeout(2);
        session.reset(new Session(nullptr, nullptr));
        session->AttachSockets(client, server);
        // The conversation must exist before GetSessionData can return data for the checks.
        session->MakeConversation();
        ASSERT_NE(nullptr, session->GetSessionData());
        // Answers the hooks with fixed flags; a hook that answers "handed
        // over" keeps the message, as a network would.
        session->filter = [this](seAbstractMessage* m, bool) {
            // A handed-over message is recorded so TearDown can delete it, since the session no
            // longer does.
            if (filterAnswer & RELAY_HANDED_OVER)
                taken.push_back(m);
            return filterAnswer;
        };
        session->crypt = [this](seAbstractMessage* m, bool) {
            // An unexpected crypt call is reported but answered with 0, so the pass runs on and
            // the other checks still report.
            if (cryptAnswer == NO_CRYPT)
                ADD_FAILURE() << "crypt hook called";
            if (cryptAnswer & RELAY_HANDED_OVER)
                taken.push_back(m);
            return cryptAnswer == NO_CRYPT ? 0 : cryptAnswer;
        };
    }
    // One line from the given side through one relay pass, on a fresh session.
    void RunFlagCase(const FlagCase& c, bool fromClient);

    void TearDown() override
    {
        // The session goes first, so it is done with every message before the handed-over ones are
        // deleted and the test's socket ends are closed.
        session.reset();
        for (seAbstractMessage* m : taken)
            delete m;
        ::close(clientFd);
        ::close(serverFd);
    }

    std::unique_ptr<Session> session;
    int clientFd = -1;
    int serverFd = -1;
    // Fixed answers of the two hooks; rows and tests set them before relaying.
    RelayFlags filterAnswer = 0;
    int cryptAnswer = NO_CRYPT;
    // Messages the hooks took over; the test owns them and deletes them.
    std::vector<seAbstractMessage*> taken;
};


// Client rows: a close answer still forwards the line but makes the pass return false and shuts
// the client side. A hand-over answer keeps the message from being written, deleted or queued,
// even with drop or hold set beside it. A BYE line is forwarded and then closes without reaching
// the crypt hook.
const FlagCase kClientCases[] = {
    {"plain line forwarded", "PNG 1\n", 0, NO_CRYPT, true, true, false, true, false},
    {"filter drops", "MSG bob\t\thi\n", 0x001, NO_CRYPT, false, true, false, true, false},
    {"filter closes, still forwarded", "MSG bob\t\thi\n", 0x002, 0, true, true, false, false, true},
    {"filter hands over", "MSG bob\t\thi\n", 0x080, NO_CRYPT, false, false, false, true, false},
    {"filter hands over and drops", "MSG bob\t\thi\n", 0x081, NO_CRYPT, false, false, false, true, false},
    {"crypt forwards", "MSG bob\t\thi\n", 0, 0, true, true, false, true, false},
    {"crypt drops", "MSG bob\t\thi\n", 0, 0x001, false, true, false, true, false},
    {"crypt holds", "MSG bob\t\thi\n", 0, 0x010, false, false, true, true, false},
    {"crypt hands over", "MSG bob\t\thi\n", 0, 0x081, false, false, false, true, false},
    {"crypt hands over without drop", "MSG bob\t\thi\n", 0, 0x080, false, false, false, true, false},
    {"crypt hands over and asks to hold", "MSG bob\t\thi\n", 0, 0x090, false, false, false, true, false},
    {"crypt hands over and closes", "MSG bob\t\thi\n", 0, 0x082, false, false, false, false, true},
    {"crypt closes, still forwarded", "MSG bob\t\thi\n", 0, 0x002, true, true, false, false, true},
    {"session end forwarded, then closed", "BYE\n", 0, NO_CRYPT, true, true, false, false, true},
};

// Server rows cover the same answers on the way to the client; a held message waits in the
// client's queue.
const FlagCase kServerCases[] = {
    {"crypt forwards", "MSG bob\t\thi\n", 0, 0, true, true, false, true, false},
    {"crypt drops", "MSG bob\t\thi\n", 0, 0x001, false, true, false, true, false},
    {"crypt holds toward the client", "MSG bob\t\thi\n", 0, 0x010, false, false, true, true, false},
    {"crypt hands over", "MSG bob\t\thi\n", 0, 0x081, false, false, false, true, false},
    {"filter drops", "MSG bob\t\thi\n", 0x001, NO_CRYPT, false, true, false, true, false},
    {"session end", "BYE\n", 0, NO_CRYPT, true, true, false, false, true},
};

void RelayTest::RunFlagCase(const FlagCase& c, bool fromClient)
{
    SCOPED_TRACE(c.name);
    // Each row needs its own session and sockets, so the fixture is torn down and set up again
    // inside the loop. TearDown deletes the taken messages, and the list is then cleared.
    TearDown();
    taken.clear();
    SetUp();
    filterAnswer = c.filter;
    cryptAnswer = c.crypt;
    int sourceFd = fromClient ? clientFd : serverFd;
    int targetFd = fromClient ? serverFd : clientFd;

    ASSERT_TRUE(testnet::WriteFd(sourceFd, c.line));
    // The counters run across the whole test, so only the change during this pass is compared.
    int deletionsBefore = LineMessage::Deletions();
    int stripsBefore = LineMessage::Strips();
    EXPECT_EQ(c.result, session->RelayMessages());
    // A pass that read a line is never idle, whatever the hooks answered.
    EXPECT_FALSE(session->IsIdle());

    EXPECT_EQ(c.deleted ? 1 : 0, LineMessage::Deletions() - deletionsBefore);
    // A held message waits in the queue toward the side it was going to.
    EXPECT_EQ(c.queued, !session->GetSessionData()->IsQueueEmpty(!fromClient));
    // Control headers are stripped from server messages after every crypt
    // step, except from a message that a hook took over; never from client
    // messages.
    bool stripped = !fromClient && c.crypt != NO_CRYPT && !(c.crypt & RELAY_HANDED_OVER);
    EXPECT_EQ(stripped ? 1 : 0, LineMessage::Strips() - stripsBefore);
    // A written line is read from the far end; otherwise the far end must stay silent for a short
    // wait.
    if (c.written)
        EXPECT_EQ(c.line, testnet::ReadLineFd(targetFd, 1000));
    else
        EXPECT_TRUE(testnet::Silent(targetFd, 50));
    // A shorter wait suffices when the source side is expected to stay open.
    EXPECT_EQ(c.sourceClosed, testnet::PeerClosed(sourceFd, c.sourceClosed ? 1000 : 50));
    // A handed-over message is still intact: nobody deleted it.
    for (seAbstractMessage* m : taken)
        EXPECT_TRUE(static_cast<LineMessage*>(m)->IsTextMessage());
}

TEST_F(RelayTest, ClientMessageFlagTable)
{
    for (const FlagCase& c : kClientCases)
        RunFlagCase(c, true);
}

TEST_F(RelayTest, ServerMessageFlagTable)
{
    for (const FlagCase& c : kServerCases)
        RunFlagCase(c, false);
}

TEST_F(RelayTest, NothingToReadLeavesThePassIdle)
{
    // With nothing to read, the pass succeeds, stays idle and calls no hook.
    EXPECT_TRUE(session->RelayMessages());
    EXPECT_TRUE(session->IsIdle());
    EXPECT_EQ(0, session->filterCalls.load());
}

TEST_F(RelayTest, OneMessagePerSidePerPassClientFirst)
{
    cryptAnswer = 0;
    // Two client lines and one server line: the first pass moves C1 and S1, and C2 waits for the
    // second pass.
    ASSERT_TRUE(testnet::WriteFd(clientFd, "C1\nC2\n"));
    ASSERT_TRUE(testnet::WriteFd(serverFd, "S1\n"));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ("C1\n", testnet::ReadLineFd(serverFd, 1000));
    EXPECT_EQ("S1\n", testnet::ReadLineFd(clientFd, 1000));
    EXPECT_TRUE(testnet::Silent(serverFd, 50));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ("C2\n", testnet::ReadLineFd(serverFd, 1000));
}

TEST_F(RelayTest, LayerOffSkipsTheCryptHook)
{
    // With the layer off the crypt hook is skipped, so NO_CRYPT would fail the test if it were
    // called, and the line goes out unchanged.
    session->GetSessionData()->layerOn = false;
    cryptAnswer = NO_CRYPT;
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\thi\n"));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ(0, session->cryptCalls.load());
    EXPECT_EQ("MSG bob\t\thi\n", testnet::ReadLineFd(serverFd, 1000));
}

TEST_F(RelayTest, LocalUserLearntOnceAndPeerFollowsMessages)
{
    testnet::ScopedConfig config;
    cryptAnswer = 0;
    seSessionData* data = session->GetSessionData();
    ASSERT_TRUE(testnet::WriteFd(serverFd, "LOCAL alice\n"));
    ASSERT_TRUE(session->RelayMessages());
    // The first LOCAL line sets the local user; the second does not replace it and logs nothing.
    ASSERT_TRUE(testnet::WriteFd(serverFd, "LOCAL mallory\n"));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ("alice", data->localUser);

    // The peer follows the latest message: bob from the client's MSG, then carol from the server's
    // LEAVE.
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\thi\n"));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ("bob", data->peer);
    ASSERT_TRUE(testnet::WriteFd(serverFd, "LEAVE carol\n"));
    ASSERT_TRUE(session->RelayMessages());
    EXPECT_EQ("carol", data->peer);

    std::string log = config.Log();
    size_t first = log.find("*** Local user is 'alice' ***\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find("*** Local user is", first + 1));
}

TEST_F(RelayTest, TrafficDumpNamesTheFullThreadIdInHex)
{
    testnet::ScopedConfig config;
    ASSERT_TRUE(testnet::WriteFd(clientFd, "PNG\n"));
    ASSERT_TRUE(session->RelayMessages());
    char expectRead[64];
    char expectWrite[64];
    // %04lx pads the thread id to at least four hex digits and never cuts it short.
    snprintf(expectRead, sizeof expectRead, "-[ Client Read #%04lx ]----\n", session->GetDumpThreadId());
    snprintf(expectWrite, sizeof expectWrite, "-[ Server Write #%04lx ]----\n", session->GetDumpThreadId());
    std::string log = config.Log();
    // A read dump ends with a dashed line after the data; the write dump is checked only up to the
    // data.
    EXPECT_NE(std::string::npos, log.find(std::string(expectRead) + "PNG\n-------------------------------\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find(std::string(expectWrite) + "PNG\n")) << log;
}

TEST_F(RelayTest, ReadFailureEndsTheRelay)
{
    ::close(clientFd);
    // Closing the client's far end makes the read fail: the pass returns false and one message is
    // deleted.
    clientFd = -1;
    int deletionsBefore = LineMessage::Deletions();
    EXPECT_FALSE(session->RelayMessages());
    EXPECT_EQ(1, LineMessage::Deletions() - deletionsBefore);
}

TEST_F(RelayTest, WriteFailureDeletesTheMessageAndEndsTheRelay)
{
    cryptAnswer = 0;
    ::close(serverFd);
    // With the server's far end closed the write fails, so the message read from the client is
    // deleted once and the relay ends.
    serverFd = -1;
    ASSERT_TRUE(testnet::WriteFd(clientFd, "PNG\n"));
    int deletionsBefore = LineMessage::Deletions();
    EXPECT_FALSE(session->RelayMessages());
    EXPECT_EQ(1, LineMessage::Deletions() - deletionsBefore);
}

}  // namespace
