#include "tools/timeout.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace
{
// Read by every relay loop on every pass and replaced only by tests; atomic so
// that a replacement is seen whole by every thread.
std::atomic<int64_t (*)()> g_clock{nullptr};
// Seconds that tests stepped the calendar clock by.
std::atomic<int64_t> g_calendarStep{0};

// Longest wait while a clock is installed: the tests that install one move
// it, and may run a loop's passes, by hand.
constexpr int64_t kInstalledClockSliceMs = 50;

int64_t ReadMilliseconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The timers' clock in milliseconds. The whole seconds of the timers and the
// milliseconds of the waits come from this one reading, so a wait that ends
// when a timer runs out finds it expired.
int64_t NowMilliseconds()
{
    int64_t (*now)() = g_clock.load(std::memory_order_acquire);
    if (now)
        return now() * 1000;
    return ReadMilliseconds(CLOCK_MONOTONIC);
}

// The whole-second reading, in milliseconds.
int64_t WholeSecond(int64_t ms)
{
    int64_t rest = ms % 1000;
    return ms - (rest < 0 ? rest + 1000 : rest);
}
}  // namespace

int64_t stClockNow()
{
    return WholeSecond(NowMilliseconds()) / 1000;
}

int64_t stCalendarNow()
{
    int64_t (*now)() = g_clock.load(std::memory_order_acquire);
    const int64_t seconds = now ? now() : WholeSecond(ReadMilliseconds(CLOCK_REALTIME)) / 1000;
    return seconds + g_calendarStep.load(std::memory_order_relaxed);
}

void stSetClock(int64_t (*now)())
{
    g_calendarStep.store(0, std::memory_order_relaxed);
    g_clock.store(now, std::memory_order_release);
}

void stStepCalendarClock(int64_t seconds)
{
    g_calendarStep.fetch_add(seconds, std::memory_order_relaxed);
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

namespace
{
// The earliest deadline of a timer that the thread started, or found not yet
// expired, since the last stTimeoutWatchReset.
thread_local int64_t t_earliestPending = INT64_MAX;

void Watch(int64_t deadline)
{
    if (deadline < t_earliestPending)
        t_earliestPending = deadline;
}
}  // namespace

void stTimeout::Reset()
{
    deadline = WholeSecond(NowMilliseconds()) + static_cast<int64_t>(seconds) * 1000;
    // A timer armed in a pass (or by the idle work) that its loop does not ask
    // about before it sleeps must still end the sleep. A timeout of 0 means
    // "not armed" to every owner, and a negative one has already run out.
    if (seconds > 0)
        Watch(deadline);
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

bool stTimeout::IsExpired() const
{
    if (deadline < WholeSecond(NowMilliseconds()))
        return true;
    Watch(deadline);
    return false;
}

int64_t stClockNowMs()
{
    return NowMilliseconds();
}

void stTimeoutWatchMoment(int64_t moment)
{
    // The record holds deadlines, which run out a second after they pass.
    Watch(moment - 1000);
}

void stTimeoutWatchReset()
{
    t_earliestPending = INT64_MAX;
}

int64_t stTimeoutWatchNext()
{
    // Expired from the first whole second after the deadline on.
    return t_earliestPending == INT64_MAX ? ST_TIMEOUT_NEVER : t_earliestPending + 1000;
}

int stTimeoutMsUntil(int64_t moment)
{
    const bool installed = g_clock.load(std::memory_order_acquire) != nullptr;
    if (moment == ST_TIMEOUT_NEVER)
        return installed ? static_cast<int>(kInstalledClockSliceMs) : -1;
    int64_t wait = moment - NowMilliseconds();
    if (wait <= 0)
        return 0;
    if (installed && wait > kInstalledClockSliceMs)
        return static_cast<int>(kInstalledClockSliceMs);
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}
