#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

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

// The host's clocks: the timers run on the monotonic clock, the calendar clock
// is the one that reads as a date.
TEST(Clock, NullRestoresTheHostClocks)
{
    stSetClock(FakeNow);
    stStepCalendarClock(3600);
    stSetClock(nullptr);
    const struct
    {
        clockid_t host;
        int64_t (*read)();
    } cases[] = {{CLOCK_MONOTONIC, stClockNow}, {CLOCK_REALTIME, stCalendarNow}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host);
        timespec before, after;
        clock_gettime(c.host, &before);
        const int64_t now = c.read();
        clock_gettime(c.host, &after);
        EXPECT_GE(now, before.tv_sec);
        EXPECT_LE(now, after.tv_sec);
    }
}

// A step of the host's calendar clock, an hour back or forward, leaves every
// running timer, and the moment a quiet loop wakes for, where they were.
TEST_F(TimeoutTest, CalendarStepsMoveNoTimer)
{
    for (int64_t step : {-3600, 3600})
    {
        SCOPED_TRACE(step);
        g_fakeNow = 1700000000;
        stSetClock(FakeNow);
        stTimeout timer(12);
        stTimeoutWatchReset();
        ASSERT_FALSE(timer.IsExpired());
        const int64_t runsOut = stTimeoutWatchNext();

        stStepCalendarClock(step);
        EXPECT_EQ(g_fakeNow + step, stCalendarNow());
        EXPECT_EQ(g_fakeNow, stClockNow());
        stTimeoutWatchReset();
        EXPECT_FALSE(timer.IsExpired());
        EXPECT_EQ(runsOut, stTimeoutWatchNext());
        g_fakeNow += 12;
        EXPECT_FALSE(timer.IsExpired());
        g_fakeNow += 1;
        EXPECT_TRUE(timer.IsExpired());
    }
}

// A quiet loop asks when to wake: when the earliest timer it looked at or
// started runs out (the start of the second after its deadline).
TEST_F(TimeoutTest, WatchGivesTheMomentTheEarliestRunningTimerRunsOut)
{
    stTimeoutWatchReset();
    EXPECT_EQ(ST_TIMEOUT_NEVER, stTimeoutWatchNext());

    stTimeout later(5);
    stTimeout sooner(1);
    stTimeoutWatchReset();
    EXPECT_FALSE(later.IsExpired());
    EXPECT_FALSE(sooner.IsExpired());
    // sooner is expired from the second now + 2 on.
    const int64_t runsOut = (g_fakeNow + 2) * 1000;
    EXPECT_EQ(runsOut, stTimeoutWatchNext());

    // Starting an armed timer counts as looking at it; an unarmed or negative
    // one is not waited for.
    stTimeoutWatchReset();
    stTimeout unarmed(0);
    stTimeout negative(-1);
    unarmed.Reset();
    EXPECT_EQ(ST_TIMEOUT_NEVER, stTimeoutWatchNext());
    later.Reset();
    EXPECT_EQ((g_fakeNow + 6) * 1000, stTimeoutWatchNext());
    sooner.SetTimeout(1);
    EXPECT_EQ(runsOut, stTimeoutWatchNext());

    // The clock of the tests jumps: a wait for a later moment, or for none,
    // stays short, and a moment that has come is not waited for.
    for (int64_t moment : {runsOut, ST_TIMEOUT_NEVER})
    {
        const int wait = stTimeoutMsUntil(moment);
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 100);
    }
    g_fakeNow += 2;
    EXPECT_EQ(0, stTimeoutMsUntil(runsOut));
    EXPECT_TRUE(sooner.IsExpired());

    // Expired timers are not waited for; a reset forgets what was seen.
    stTimeoutWatchReset();
    EXPECT_TRUE(sooner.IsExpired());
    EXPECT_EQ(ST_TIMEOUT_NEVER, stTimeoutWatchNext());
}

TEST_F(TimeoutTest, AMomentFinerThanASecondIsWaitedForLikeATimer)
{
    EXPECT_EQ(g_fakeNow * 1000, stClockNowMs());
    stTimeout timer(2);
    stTimeoutWatchReset();
    const int64_t soon = stClockNowMs() + 500;
    stTimeoutWatchMoment(soon);
    EXPECT_FALSE(timer.IsExpired());
    EXPECT_EQ(soon, stTimeoutWatchNext());
    // A later moment does not hide an earlier timer.
    stTimeoutWatchReset();
    stTimeoutWatchMoment(soon + 5000);
    EXPECT_FALSE(timer.IsExpired());
    EXPECT_EQ((g_fakeNow + 3) * 1000, stTimeoutWatchNext());
}

// With the real clock, a loop that sleeps until the moment the watch gives
// finds the timer expired when it wakes, not a second later: the whole seconds
// of the timers and the milliseconds of the wait come from one clock.
TEST(TimeoutRealClock, WaitEndsWhenTheTimerHasRunOut)
{
    stSetClock(nullptr);
    stTimeoutWatchReset();
    EXPECT_EQ(-1, stTimeoutMsUntil(stTimeoutWatchNext()));  // no timer: no limit
    for (int round = 0; round < 2; ++round)
    {
        stTimeout timer(0);
        stTimeoutWatchReset();
        timer.SetTimeout(1);
        ASSERT_FALSE(timer.IsExpired());
        const int64_t moment = stTimeoutWatchNext();
        const int wait = stTimeoutMsUntil(moment);
        ASSERT_GT(wait, 1000);
        ASSERT_LE(wait, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        EXPECT_TRUE(timer.IsExpired());
        EXPECT_EQ(0, stTimeoutMsUntil(moment));
    }
}
