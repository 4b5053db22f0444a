/*
 * Tests the engine's pass-through message seGenericMessage and the helpers of the abstract message
 * class. A generic message reads whatever bytes a socket already holds, up to 64 KiB per Read, and
 * writes them back unchanged. It answers no or empty to every protocol query. The abstract-message
 * cases use testnet's LineMessage to check which lines need encryption and how security levels map
 * to the configured colours.
 */
#include "engine/message.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "testnet.h"

namespace {

using testnet::LineMessage;

// Each test gets a connected socket pair. The engine's end is an stSocket with a 2-second timeout,
// so a read that gets nothing fails instead of hanging; testFd is the raw descriptor for the
// test's side.
class GenericMessageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engineSide.reset(testnet::SocketPair(testFd));
        ASSERT_TRUE(engineSide);
        engineSide->SetTimeout(2);
    }
    void TearDown() override
    {
        if (testFd >= 0)
            ::close(testFd);
    }

    std::unique_ptr<stSocket> engineSide;
    int testFd = -1;
};

// 100000 bytes come back in reads of at most 65536: the first takes the full 65536 and the later
// ones the remaining 34464. The i*7 pattern exposes lost or reordered bytes.
TEST_F(GenericMessageTest, ReadTakesWhatHasArrivedUpTo64KiBAndLeavesTheRest)
{
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(testnet::WriteFd(testFd, data));

    std::string got;
    while (got.size() < data.size())
    {
        seGenericMessage m;
        // The rest must already be there: wait for it as the relay would.
        ASSERT_TRUE(engineSide->WaitForRead(2, 0));
        ASSERT_TRUE(m.Read(engineSide.get(), true));
        ASSERT_GT(m.GetLength(), 0u);
        ASSERT_LE(m.GetLength(), 65536u);
        if (got.empty())
        {
            EXPECT_EQ(65536u, m.GetLength());
        }
        got.append(reinterpret_cast<const char*>(m.GetData()), m.GetLength());
    }
    EXPECT_EQ(data, got);
}

// Whatever has arrived is taken in one read, whether it fits the small
// first read or not, up to 64 KiB; a peer that closed after sending leaves
// its last chunk whole.
TEST(GenericMessage, OneReadTakesEverythingThatArrivedUpTo64KiB)
{
    // 1023 to 1025 straddle the small first read, and 65536 and 65537 straddle the cap; for 65537
    // only the first 65536 bytes come back.
    for (size_t size : {1, 1023, 1024, 1025, 65536, 65537})
    {
        for (bool closed : {false, true})
        {
            SCOPED_TRACE(std::to_string(size) + (closed ? " then closed" : ""));
            int fd = -1;
            std::unique_ptr<stSocket> socket(testnet::SocketPair(fd));
            std::string data(size, '\0');
            for (size_t i = 0; i < size; ++i)
                data[i] = static_cast<char>(i * 13 + 1);
            ASSERT_TRUE(testnet::WriteFd(fd, data));
            if (closed)
                ::close(fd);
            seGenericMessage m;
            ASSERT_TRUE(m.Read(socket.get(), true));
            size_t expected = std::min<size_t>(size, 65536);
            ASSERT_EQ(expected, m.GetLength());
            EXPECT_EQ(data.substr(0, expected),
                      std::string(reinterpret_cast<const char*>(m.GetData()), m.GetLength()));
            if (!closed)
                ::close(fd);
        }
    }
}

// Read here passes false and Write passes true; neither changes any of the 256 byte values.
TEST_F(GenericMessageTest, WriteSendsEveryByteValueUnchanged)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    ASSERT_TRUE(testnet::WriteFd(testFd, all));
    seGenericMessage m;
    ASSERT_TRUE(m.Read(engineSide.get(), false));
    ASSERT_EQ(256u, m.GetLength());
    ASSERT_TRUE(m.Write(engineSide.get(), true));
    EXPECT_EQ(all, testnet::ReadFd(testFd, 256));
}

TEST_F(GenericMessageTest, ReadFromClosedPeerFailsWithNoData)
{
    ::close(testFd);
    // Marked closed so TearDown does not close it a second time.
    testFd = -1;
    seGenericMessage m;
    EXPECT_FALSE(m.Read(engineSide.get(), true));
    EXPECT_EQ(0u, m.GetLength());
}

TEST(GenericMessage, EmptyMessageWritesNothingAndSucceeds)
{
    seGenericMessage m;
    // No socket at all is not touched when there is nothing to write.
    EXPECT_TRUE(m.Write(nullptr, true));

    int fd = -1;
    std::unique_ptr<stSocket> s(testnet::SocketPair(fd));
    // On a generic message BuildControlMessage leaves it empty, so Write succeeds and the peer
    // stays silent for 50 ms.
    m.BuildControlMessage("me", "peer", "MIME-Version: 1.0\r\n\r\n", true);
    EXPECT_EQ(0u, m.GetLength());
    EXPECT_TRUE(m.Write(s.get(), true));
    EXPECT_TRUE(testnet::Silent(fd, 50));
    ::close(fd);
}

TEST(GenericMessage, MissingSocketFails)
{
    seGenericMessage m;
    EXPECT_FALSE(m.Read(nullptr, true));
}

// Every protocol query answers no or empty, and GetHeadersAndText returns false.
TEST(GenericMessage, NeverReachesTheCryptHook)
{
    seGenericMessage m;
    EXPECT_FALSE(m.NeedsCrypt());
    EXPECT_FALSE(m.IsSessionEnd());
    EXPECT_FALSE(m.IsServerRedirect());
    std::string h = "x", t = "y";
    EXPECT_FALSE(m.GetHeadersAndText(h, t));
    EXPECT_EQ("", m.GetPeerUser());
    EXPECT_EQ("", m.GetLocalUser());
}

// Texts and a peer's leaving need encryption; LOCAL, BYE and PNG lines do not.
TEST(AbstractMessage, NeedsCryptForTextsAndPeerLeaving)
{
    struct Case
    {
        const char* line;
        bool needsCrypt;
    } cases[] = {
        {"MSG bob\t\thello", true},
        {"LEAVE bob", true},
        {"LOCAL me", false},
        {"BYE", false},
        {"PNG", false},
    };
    for (const Case& c : cases)
    {
        LineMessage m(c.line);
        EXPECT_EQ(c.needsCrypt, m.NeedsCrypt()) << c.line;
    }
}

// Level 2 takes the dh colour and 3 the rsa colour. Every other level tried, whether negative or
// above 3, takes the unencrypted one.
TEST(AbstractMessage, LevelColorsFromConfiguration)
{
    testnet::ScopedConfig config("<colors><dh>#0000ff</dh><rsa>#00ff00</rsa>"
                                 "<unencrypted>#ff0000</unencrypted></colors>");
    ASSERT_TRUE(config.loaded);
    LineMessage m;
    struct Case
    {
        int level;
        int color;
    } cases[] = {{2, 0x0000ff}, {3, 0x00ff00}, {1, 0xff0000}, {0, 0xff0000}, {-1, 0xff0000}, {7, 0xff0000}};
    for (const Case& c : cases)
        EXPECT_EQ(c.color, m.GetLevelColor(c.level)) << c.level;
}

TEST(AbstractMessage, LevelColorWithoutConfigurationIsZero)
{
    // g_config is put back afterwards so that later tests see the configuration again.
    stVornConfig* saved = g_config;
    g_config = nullptr;
    LineMessage m;
    EXPECT_EQ(0, m.GetLevelColor(2));
    g_config = saved;
}

}  // namespace
