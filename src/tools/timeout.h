// The system's one timer: a deadline in whole seconds that its owner polls.
#ifndef VORN_TOOLS_TIMEOUT_H
#define VORN_TOOLS_TIMEOUT_H

#include <cstdint>

// The timers' clock: now in whole seconds on the monotonic clock, which no
// step of the host's calendar clock (time synchronisation, a resumed virtual
// machine, an operator setting the date) moves. Every deadline and every
// session wait reads it; its values mean nothing outside this process.
int64_t stClockNow();

// The calendar clock: now in whole seconds since the epoch, for what means a
// calendar time (the salt mixed into random pools, time stamps). Never for a
// deadline: it jumps when the host's clock is stepped.
int64_t stCalendarNow();

// Installs a test clock that stands for both: the timers read it in place of
// the monotonic clock, and the calendar clock reads it plus the steps made
// with stStepCalendarClock. nullptr restores the host's clocks. Either way the
// calendar steps are forgotten. Lets tests move time without sleeping.
void stSetClock(int64_t (*now)());

// Steps the calendar clock by the given seconds (negative: back), as a step of
// the host's clock would; the timers' clock does not move. For tests.
void stStepCalendarClock(int64_t seconds);

class stTimeout
{
public:
    // Starts the timer at once. Owners conventionally pass 0 for "not armed"
    // and arm it later with SetTimeout.
    explicit stTimeout(int seconds = 0);
    stTimeout(const stTimeout& other) = default;
    virtual ~stTimeout();

    // Copies the deadline as it stands: the copy runs out at the same moment
    // as the source; it is not restarted.
    stTimeout& operator=(const stTimeout& other);

    // The deadline becomes now plus the timeout.
    void Reset();
    // Sets the timeout, then Reset.
    void SetTimeout(int seconds);
    int GetTimeout() const;
    // True once the deadline is strictly earlier than now: a timer of N
    // seconds reset at the whole second r is expired from r + N + 1 on.
    bool IsExpired() const;

private:
    int64_t deadline;  // milliseconds on the timers' clock, a whole second
    int seconds;
};

// A loop that sleeps while nothing happens must wake when one of its timers
// runs out, and only then. Every IsExpired() that answers "not yet", and every
// Reset() of an armed timer (timeout above 0), records for the calling thread
// the moment that timer runs out; the loop clears the record, runs its
// housekeeping, and then asks when the earliest of the timers it looked at or
// started runs out.
void stTimeoutWatchReset();

// A moment on the timers' clock, in milliseconds; ST_TIMEOUT_NEVER when there
// is none.
constexpr int64_t ST_TIMEOUT_NEVER = INT64_MAX;

// The moment the earliest timer recorded since the last reset runs out (the
// start of the whole second in which IsExpired first answers true), or
// ST_TIMEOUT_NEVER when none was recorded.
int64_t stTimeoutWatchNext();

// Now on the timers' clock in milliseconds (whole seconds while a test clock
// is installed), and the record of a moment at which the calling thread's loop
// must wake, as a running timer records its own: for work spaced finer than
// the timers' whole seconds.
int64_t stClockNowMs();
void stTimeoutWatchMoment(int64_t moment);

// Milliseconds from now until the moment: 0 once it has come, -1 (no limit)
// for ST_TIMEOUT_NEVER. A test that installs a clock moves it, and may run a
// loop's passes, by hand: while one is installed every wait is a short slice
// at most.
int stTimeoutMsUntil(int64_t moment);

#endif
