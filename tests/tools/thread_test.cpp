/*
 * Tests the thread lifecycle through a subclass whose three hooks count their calls in a Record.
 * The Record outlives the thread object, which StopAndDelete deletes. Each test starts a thread
 * and polls with WaitFor until it reaches a state. It then calls StopAndDelete and checks the
 * counts and the trace captured from stdout. The hooks' answers steer the run: a false start skips
 * the loop, a false loop pass ends it, and a false end changes the trace's last lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tools/thread.h"

namespace
{

// What a test thread did; kept outside the thread object, which is deleted.
struct Record
{
    // Atomic because the worker thread writes these counters while the test thread reads them.
    std::atomic<int> starts{0};
    std::atomic<int> passesBegun{0};
    // Counted apart from passesBegun so that, once the thread is joined, equal counts show no pass
    // was cut off mid-sleep.
    std::atomic<int> passesDone{0};
    std::atomic<int> ends{0};
};

class TestThread : public stThread
{
public:
    TestThread(Record& r, bool startOk, int passes, bool endOk = true, const char* name = "Worker")
        : stThread(name), rec(r), startAnswer(startOk), passLimit(passes), endAnswer(endOk)
    {
    }

protected:
    bool OnThreadStart() override
    {
        ++rec.starts;
        return startAnswer;
    }
    bool OnThreadLoop() override
    {
        // n is the 1-based number of this pass. With passLimit 3, passes 1 and 2 answer true and
        // pass 3 answers false, so exactly three passes run.
        const int n = ++rec.passesBegun;
        // Widens the gap between begun and done, so a stop that cut a pass short would show as
        // unequal counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++rec.passesDone;
        return passLimit < 0 || n < passLimit;
    }
    bool OnThreadEnd() override
    {
        ++rec.ends;
        return endAnswer;
    }

private:
    Record& rec;
    bool startAnswer;
    int passLimit;  // -1: loop until stopped
    bool endAnswer;
};

// Polls up to 500 times at 10 ms, about five seconds. It returns false on timeout, so the caller's
// ASSERT fails instead of the test hanging.
bool WaitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < 500; ++i)
    {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A field of /proc/self/status in its own unit (kB for VmSize), -1 when absent.
long StatusField(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // Matches "Field:" only at the start of a line, so a field whose name merely begins with
        // the same letters is not taken. std::stol skips the leading blanks and stops at " kB":
        // "VmSize:   123456 kB" gives 123456.
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

} // namespace

TEST(Thread, FailedStartSkipsTheLoopButStillEnds)
{
    Record rec;
    testing::internal::CaptureStdout();
    TestThread* t = new TestThread(rec, false, -1);
    // StartThread answers true even though OnThreadStart will answer false; the failure shows only
    // in the trace.
    ASSERT_TRUE(t->StartThread());
    ASSERT_TRUE(WaitFor([&] { return t->HasEnded(); }));
    const std::string name = t->GetName();
    stThread::StopAndDelete(t);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rec.starts, 1);
    EXPECT_EQ(rec.passesBegun, 0);
    EXPECT_EQ(rec.ends, 1);
    // After a failed start the end hook still runs, and the usual "thread has ended" line follows.
    EXPECT_EQ(out, name + ": OnThreadStart()\n" +
                        name + ": OnThreadStart() error, exiting thread\n" +
                        name + ": OnThreadEnd()\n" +
                        name + ": thread has ended\n" +
                        name + ": thread deleted\n");
}

TEST(Thread, LoopRunsUntilItAnswersFalse)
{
    Record rec;
    testing::internal::CaptureStdout();
    TestThread* t = new TestThread(rec, true, 3, false);
    ASSERT_TRUE(t->StartThread());
    ASSERT_TRUE(WaitFor([&] { return t->HasEnded(); }));
    const std::string name = t->GetName();
    stThread::StopAndDelete(t);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rec.passesDone, 3);
    EXPECT_EQ(rec.ends, 1);
    // A false end hook replaces the "thread has ended" line with the error line.
    EXPECT_EQ(out, name + ": OnThreadStart()\n" +
                        name + ": OnThreadLoop()\n" +
                        name + ": OnThreadEnd()\n" +
                        name + ": OnThreadEnd() error, exiting thread\n" +
                        name + ": thread deleted\n");
}

TEST(Thread, StopRequestLetsThePassFinishThenEnds)
{
    Record rec;
    TestThread* t = new TestThread(rec, true, -1);
    ASSERT_TRUE(t->StartThread());
    // Two begun passes ensure the stop request arrives while the thread is looping, not before its
    // first pass.
    ASSERT_TRUE(WaitFor([&] { return rec.passesBegun >= 2; }));
    EXPECT_FALSE(t->HasEnded());
    stThread::StopAndDelete(t);  // returns only once the thread is joined

    EXPECT_EQ(rec.passesBegun.load(), rec.passesDone.load());
    EXPECT_EQ(rec.ends, 1);
    const int passes = rec.passesBegun;
    // Three pass lengths of quiet confirm no pass begins after the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(rec.passesBegun, passes);
}

TEST(Thread, NameCarriesTheThreadIdOnceStarted)
{
    Record rec;
    TestThread* t = new TestThread(rec, false, -1, true, "seSessionConnection");
    EXPECT_EQ(t->GetName(), "seSessionConnection");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(t->StartThread());
    // The id is appended to the name only once the thread has started.
    EXPECT_EQ(t->GetName(), "seSessionConnection #" + std::to_string(static_cast<long>(t->GetId())));
    stThread::StopAndDelete(t);

    // A null name falls back to "Thread". This thread is deleted without ever being started.
    TestThread* unnamed = new TestThread(rec, true, 1, true, nullptr);
    EXPECT_EQ(unnamed->GetName(), "Thread");
    stThread::StopAndDelete(unnamed);
    testing::internal::GetCapturedStdout();
}

TEST(Thread, NeverStartedThreadIsNotEndedAndDeletesCleanly)
{
    Record rec;
    TestThread* t = new TestThread(rec, true, -1);
    EXPECT_FALSE(t->HasEnded());
    testing::internal::CaptureStdout();
    stThread::StopAndDelete(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Worker: thread deleted\n");
    EXPECT_EQ(rec.starts, 0);
    // A null pointer is accepted and does nothing visible.
    stThread::StopAndDelete(nullptr);
}

// A server starts and stops a thread per connection for as long as it runs:
// neither the threads nor their stacks may pile up.
TEST(Thread, RepeatedStartAndStopLeavesNoThreadsOrStacksBehind)
{
    auto cycles = [](int count) {
        Record rec;
        for (int i = 0; i < count; ++i)
        {
            // Alternately one that is stopped while it loops and one that has
            // already ended on its own when it is deleted.
            const bool loops = i % 2 == 0;
            TestThread* t = new TestThread(rec, loops, -1);
            ASSERT_TRUE(t->StartThread());
            if (loops)
                ASSERT_TRUE(WaitFor([&] { return rec.passesBegun > 0; }));
            else
                ASSERT_TRUE(WaitFor([&] { return t->HasEnded(); }));
            stThread::StopAndDelete(t);
            // Cleared so that the next looping thread's WaitFor waits for that thread's own first
            // pass.
            rec.passesBegun = 0;
        }
        EXPECT_EQ(rec.ends, count);
    };

    testing::internal::CaptureStdout();  // the trace of every cycle
    // The warm-up cycles run before the baseline is read, so one-time growth is not counted as a
    // leak.
    cycles(20);  // lets the allocator and the toolkit reach their steady state
    const long threadsBefore = StatusField("Threads");
    const long vmBefore = StatusField("VmSize");
    cycles(300);
    // A joined thread can linger in the kernel's count for a moment.
    WaitFor([&] { return StatusField("Threads") <= threadsBefore; });
    const long threadsAfter = StatusField("Threads");
    const long vmAfter = StatusField("VmSize");
    testing::internal::GetCapturedStdout();

    ASSERT_GT(threadsBefore, 0);
    ASSERT_GT(vmBefore, 0);
    EXPECT_LE(threadsAfter, threadsBefore);
    // One stack left behind costs about 8 MB.
    EXPECT_LT(vmAfter - vmBefore, 4 * 1024) << vmBefore << " kB -> " << vmAfter << " kB";
}
