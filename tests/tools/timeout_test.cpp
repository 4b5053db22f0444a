#include <gtest/gtest.h>

#include <ctime>

#include "tools/timeout.h"

namespace
{
int64_t g_fakeNow = 0;

int64_t FakeNow()
{
    return g_fakeNow;
}

class TimeoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_fakeNow = 1700000000;
        stSetClock(FakeNow);
    }
    void TearDown() override { stSetClock(nullptr); }
};
}  // namespace

TEST_F(TimeoutTest, ExpiresOnlyAfterTheLastSecondOfItsTimeout)
{
    const struct
    {
        int seconds;
        int64_t lastNotExpired;  // offset from the reset
    } cases[] = {{12, 12}, {300, 300}, {0, 0}, {1, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        g_fakeNow = 1700000000;
        stTimeout timer(c.seconds);
        g_fakeNow += c.lastNotExpired;
        EXPECT_FALSE(timer.IsExpired());
        g_fakeNow += 1;
        EXPECT_TRUE(timer.IsExpired());
        g_fakeNow += 1000;
        EXPECT_TRUE(timer.IsExpired());  // stays expired until reset
    }
}

TEST_F(TimeoutTest, NegativeTimeoutIsExpiredAtOnce)
{
    stTimeout timer(-1);
    EXPECT_TRUE(timer.IsExpired());
}

TEST_F(TimeoutTest, SetTimeoutRestartsAnExpiredTimer)
{
    stTimeout timer(2);
    g_fakeNow += 10;
    ASSERT_TRUE(timer.IsExpired());
    timer.SetTimeout(5);
    EXPECT_EQ(timer.GetTimeout(), 5);
    g_fakeNow += 5;
    EXPECT_FALSE(timer.IsExpired());
    g_fakeNow += 1;
    EXPECT_TRUE(timer.IsExpired());
}

TEST_F(TimeoutTest, ResetStartsFromNow)
{
    stTimeout timer(3);
    g_fakeNow += 3;
    timer.Reset();
    g_fakeNow += 3;
    EXPECT_FALSE(timer.IsExpired());
    g_fakeNow += 1;
    EXPECT_TRUE(timer.IsExpired());
}

TEST_F(TimeoutTest, AssignedCopyKeepsTheSourceDeadline)
{
    stTimeout source(12);
    g_fakeNow += 3;
    stTimeout copy;
    copy = source;
    EXPECT_EQ(copy.GetTimeout(), 12);
    g_fakeNow += 9;
    EXPECT_FALSE(copy.IsExpired());
    g_fakeNow += 1;
    EXPECT_TRUE(copy.IsExpired());
    EXPECT_TRUE(source.IsExpired());

    // Copies are independent afterwards.
    copy.Reset();
    EXPECT_FALSE(copy.IsExpired());
    EXPECT_TRUE(source.IsExpired());
}

TEST_F(TimeoutTest, UnarmedTimerStaysUnarmedAfterReset)
{
    stTimeout timer;
    EXPECT_EQ(timer.GetTimeout(), 0);
    timer.Reset();
    EXPECT_EQ(timer.GetTimeout(), 0);
}

TEST(Clock, NullRestoresTheCalendarClock)
{
    stSetClock(nullptr);
    const int64_t before = static_cast<int64_t>(time(nullptr));
    const int64_t now = stClockNow();
    const int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// A quiet loop asks how long it may sleep: until the earliest timer it looked
// at runs out (the start of the second after its deadline), never longer.
TEST_F(TimeoutTest, WatchTellsHowLongUntilTheEarliestPendingTimerRunsOut)
{
    stTimeoutWatchReset();
    EXPECT_EQ(stTimeoutWatchWaitMs(700), 700);  // nothing pending

    stTimeout later(5);
    stTimeout sooner(1);
    stTimeoutWatchReset();
    EXPECT_FALSE(later.IsExpired());
    EXPECT_FALSE(sooner.IsExpired());
    int wait = stTimeoutWatchWaitMs(10000);
    EXPECT_GT(wait, 1000);  // sooner runs out two whole seconds from now,
    EXPECT_LE(wait, 2000);  // less however far into this second we are
    EXPECT_EQ(stTimeoutWatchWaitMs(500), 500);

    // Expired timers are not waited for; a reset forgets what was seen.
    g_fakeNow += 10;
    stTimeoutWatchReset();
    EXPECT_TRUE(sooner.IsExpired());
    EXPECT_EQ(stTimeoutWatchWaitMs(300), 300);
}
