#include "tools/timeout.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>

namespace
{
// Read by every relay loop on every pass and replaced only by tests; atomic so
// that a replacement is seen whole by every thread.
std::atomic<int64_t (*)()> g_clock{nullptr};
}

int64_t stClockNow()
{
    int64_t (*now)() = g_clock.load(std::memory_order_acquire);
    if (now)
        return now();
    return static_cast<int64_t>(time(nullptr));
}

void stSetClock(int64_t (*now)())
{
    g_clock.store(now, std::memory_order_release);
}

namespace
{
int64_t NowMilliseconds()
{
    return stClockNow() * 1000;
}
}

stTimeout::stTimeout(int seconds) : deadline(0), seconds(seconds)
{
    Reset();
}

stTimeout::~stTimeout()
{
}

stTimeout& stTimeout::operator=(const stTimeout& other)
{
    deadline = other.deadline;
    seconds = other.seconds;
    return *this;
}

void stTimeout::Reset()
{
    deadline = NowMilliseconds() + static_cast<int64_t>(seconds) * 1000;
}

void stTimeout::SetTimeout(int seconds)
{
    this->seconds = seconds;
    Reset();
}

int stTimeout::GetTimeout() const
{
    return seconds;
}

namespace
{
// The earliest deadline of a timer that the thread found not yet expired.
thread_local int64_t t_earliestPending = INT64_MAX;
}

bool stTimeout::IsExpired() const
{
    if (deadline < NowMilliseconds())
        return true;
    if (deadline < t_earliestPending)
        t_earliestPending = deadline;
    return false;
}

void stTimeoutWatchReset()
{
    t_earliestPending = INT64_MAX;
}

int stTimeoutWatchWaitMs(int maxMs)
{
    if (t_earliestPending == INT64_MAX)
        return maxMs;
    // A timer runs out when the whole-second reading passes its deadline,
    // that is at the start of the second after it. The clock gives whole
    // seconds; the system clock adds how far into the second we are.
    const int64_t fraction = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() % 1000;
    const int64_t now = NowMilliseconds() + fraction;
    const int64_t runsOut = t_earliestPending + 1000;
    const int64_t wait = runsOut - now;
    if (wait >= maxMs)
        return maxMs;
    return wait < 1 ? 1 : static_cast<int>(wait);
}
