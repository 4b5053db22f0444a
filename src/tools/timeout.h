// The system's one timer: a deadline in whole seconds that its owner polls.
#ifndef VORN_TOOLS_TIMEOUT_H
#define VORN_TOOLS_TIMEOUT_H

#include <cstdint>

// Now, in whole seconds since the epoch: time() unless a clock was installed.
// Everything that needs "now in seconds" reads it here, so that tests can move
// time forward without sleeping.
int64_t stClockNow();

// Installs the clock that stClockNow() reads; nullptr restores time().
void stSetClock(int64_t (*now)());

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
    int64_t deadline;  // milliseconds since the epoch, a whole second
    int seconds;
};

// A relay loop that sleeps while nothing happens must still look at its
// timers as soon as one runs out. Every IsExpired() that answers "not yet"
// records its deadline for the calling thread; the loop clears the record,
// runs its housekeeping, and then asks how long it may sleep.
void stTimeoutWatchReset();
// Milliseconds from now until the earliest timer asked about since the last
// reset runs out (at least 1), or maxMs when that is later or none was asked.
int stTimeoutWatchWaitMs(int maxMs);

#endif
