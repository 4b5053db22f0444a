#include "tools/timeout.h"

#include <atomic>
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

bool stTimeout::IsExpired() const
{
    return deadline < NowMilliseconds();
}
