// How a quiet session waits: rarely woken while nothing happens, yet
// relaying at once when data comes and stopping at once when asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "engine/testnet.h"
#include "tools/timeout.h"

namespace
{

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double MsSince(Clock::time_point t)
{
    return MsBetween(t, Clock::now());
}

// The monotonic clock in milliseconds, the clock the timers run on.
int64_t TimerClockMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns once the timers' clock is between `from` and `to` milliseconds into
// a second.
void WaitForFraction(int from, int to)
{
    while (TimerClockMs() % 1000 < from || TimerClockMs() % 1000 >= to)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A test clock that the test moves by hand; the sessions' waits are short
// slices while it is installed.
std::atomic<int64_t> g_testSeconds{0};
int64_t TestSeconds()
{
    return g_testSeconds;
}
struct ScopedTestClock
{
    ScopedTestClock()
    {
        g_testSeconds = 1700000000;
        stSetClock(TestSeconds);
    }
    ~ScopedTestClock() { stSetClock(nullptr); }
    void Advance(int seconds) { g_testSeconds += seconds; }
};

// Sends lines to fd without pause until stopped, so that every pass of the
// session reading them moves a message.
class Traffic
{
public:
    explicit Traffic(int fd) : fd(fd), thread([this] { Run(); }) {}
    ~Traffic() { Stop(); }
    // Also ends a send that waits for room: the session sees the end.
    void Stop()
    {
        stop = true;
        ::shutdown(fd, SHUT_WR);
        if (thread.joinable())
            thread.join();
    }

private:
    void Run()
    {
        std::string lines;
        while (lines.size() < 65536)
            lines += "traffic\n";
        while (!stop && testnet::WriteFd(fd, lines))
        {
        }
    }
    int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Drains fd on a thread and notes when each marker first arrives, on the
// timers' clock in milliseconds (0: not yet).
class ServerWatch
{
public:
    ServerWatch(int fd, std::vector<std::string> markers)
        : fd(fd), markers(std::move(markers)), arrivedMs(this->markers.size()), thread([this] { Run(); })
    {
    }
    ~ServerWatch()
    {
        stop = true;
        thread.join();
    }
    int64_t ArrivedMs(size_t marker) const { return arrivedMs[marker]; }
    bool Arrived(size_t marker) const { return arrivedMs[marker] != 0; }

private:
    void Run()
    {
        std::string seen;
        size_t keep = 0;
        for (const std::string& m : markers)
            keep = std::max(keep, m.size());
        char buffer[65536];
        while (!stop)
        {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<size_t>(n));
            for (size_t i = 0; i < markers.size(); ++i)
                if (arrivedMs[i] == 0 && seen.find(markers[i]) != std::string::npos)
                    arrivedMs[i] = TimerClockMs();
            // A marker split between two reads is still found.
            seen.erase(0, seen.size() > keep ? seen.size() - keep : 0);
        }
    }
    int fd;
    const std::vector<std::string> markers;
    std::vector<std::atomic<int64_t>> arrivedMs;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A listener on loopback relaying to a plain server socket, with one client
// connected through it; everything is stopped and closed at the end.
struct LoopbackRelay
{
    ~LoopbackRelay()
    {
        stThread::StopAndDelete(listener);
        for (int fd : {client, server, serverListen})
            if (fd >= 0)
                ::close(fd);
    }
    // configure runs for each session before its thread starts.
    bool Connect(const std::function<void(testnet::Session*)>& configure)
    {
        unsigned short serverPort = 0;
        serverListen = vorntest::ListenFd(0, &serverPort);
        if (serverListen < 0)
            return false;
        listener = new testnet::Listener("127.0.0.1", 0, "127.0.0.1:" + std::to_string(serverPort));
        listener->configure = [this, configure](testnet::Session* s) {
            session = s;
            if (configure)
                configure(s);
            std::function<void(testnet::Session*)> own = s->onLoop;
            s->onLoop = [this, own](testnet::Session* self) {
                if (own)
                    own(self);
                std::lock_guard<std::mutex> lock(workMutex);
                if (work)
                    work(self);
                work = nullptr;
            };
        };
        if (!listener->StartThread()
            || !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
            return false;
        client = vorntest::ConnectFd(listener->GetListeningPort());
        if (client < 0)
            return false;
        server = ::accept(serverListen, nullptr, nullptr);
        return server >= 0;
    }

    // Runs `run` on the session's thread in its next pass, as part of its
    // housekeeping; true once it ran.
    bool OnSessionThread(const std::function<void(testnet::Session*)>& run)
    {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> lock(workMutex);
            work = [&](testnet::Session* self) {
                run(self);
                done = true;
            };
        }
        session.load()->Wake();
        if (testnet::WaitUntil([&] { return done.load(); }))
            return true;
        std::lock_guard<std::mutex> lock(workMutex);
        work = nullptr;
        return done;
    }

    testnet::Listener* listener = nullptr;
    std::atomic<testnet::Session*> session{nullptr};
    int serverListen = -1;
    int client = -1;
    int server = -1;

private:
    std::mutex workMutex;
    std::function<void(testnet::Session*)> work;
};

TEST(SessionIdleWait, QuietSessionWithoutTimersSleepsUntilInputWorkOrStop)
{
    testnet::ScopedConfig config;
    testnet::Session* session = nullptr;
    std::atomic<int> passes{0};
    LoopbackRelay relay;
    ASSERT_TRUE(relay.Connect([&](testnet::Session* s) {
        session = s;
        s->onLoop = [&passes](testnet::Session*) { ++passes; };
    }));
    int client = relay.client;
    int server = relay.server;
    ASSERT_TRUE(testnet::WriteFd(client, "hello\n"));
    ASSERT_EQ("hello\n", testnet::ReadLineFd(server));
    ASSERT_NE(nullptr, session);

    // No timer runs: not a single pass while nothing happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int before = passes;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(0, passes - before);

    // Deep in the wait, data still goes through at once, both ways.
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(testnet::WriteFd(client, "up\n"));
    ASSERT_EQ("up\n", testnet::ReadLineFd(server));
    ASSERT_TRUE(testnet::WriteFd(server, "down\n"));
    ASSERT_EQ("down\n", testnet::ReadLineFd(client));
    EXPECT_LT(MsSince(sent), 50.0);

    // Work that another thread hands over leaves at once too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sent = Clock::now();
    session->GetSessionData()->QueueMessage(new testnet::LineMessage("HANDED"), false);
    session->Wake();
    ASSERT_EQ("HANDED\n", testnet::ReadLineFd(server));
    EXPECT_LT(MsSince(sent), 50.0);

    // Quiet again for a while, then the listener stops: the session's wait
    // must not hold it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    Clock::time_point stopping = Clock::now();
    stThread::StopAndDelete(relay.listener);
    relay.listener = nullptr;
    EXPECT_LT(MsSince(stopping), 400.0);
    EXPECT_TRUE(testnet::PeerClosed(client, 1000));
    EXPECT_TRUE(testnet::PeerClosed(server, 1000));
}

// A quiet session waits without a time limit, so whoever stops and deletes it
// must wake it: stopping it directly, not through its listener, ends at once.
TEST(SessionIdleWait, QuietSessionStoppedDirectlyEndsAtOnce)
{
    testnet::ScopedConfig config;
    unsigned short serverPort = 0;
    int serverListen = vorntest::ListenFd(0, &serverPort);
    ASSERT_GE(serverListen, 0);
    int client = -1;
    testnet::Session* session =
        new testnet::Session(nullptr, testnet::SocketPair(client), "127.0.0.1:" + std::to_string(serverPort));
    ASSERT_TRUE(session->StartThread());
    int server = ::accept(serverListen, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(testnet::WriteFd(client, "hello\n"));
    ASSERT_EQ("hello\n", testnet::ReadLineFd(server));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point stopping = Clock::now();
    stThread::StopAndDelete(session);
    EXPECT_LT(MsSince(stopping), 400.0);
    for (int fd : {client, server, serverListen})
        ::close(fd);
}

// A quiet session sleeps until its first timer runs out, and acts on it then:
// the control message held for the 3-second underlayer wait leaves as soon as
// the wait's whole-second bounds allow, not a second later.
TEST(SessionIdleWait, QuietSessionActsOnItsThreeSecondTimerOnTime)
{
    testnet::ScopedConfig config;
    std::atomic<int> passes{0};
    LoopbackRelay relay;
    ASSERT_TRUE(relay.Connect([&](testnet::Session* s) { s->onLoop = [&](testnet::Session*) { ++passes; }; }));
    ASSERT_TRUE(testnet::WriteFd(relay.client, "hello\n"));
    ASSERT_EQ("hello\n", testnet::ReadLineFd(relay.server));

    // Started 0.6 to 0.7 s into a second, the 3-second wait runs out at the
    // start of the fourth second after: 3.3 to 3.4 s later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WaitForFraction(600, 700);
    int before = passes;
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(relay.OnSessionThread([](testnet::Session* self) {
        self->GetSessionData()->SendRequest("Content-Type: text/x-tormel\r\n", false);
    }));
    std::string line = testnet::ReadLineFd(relay.server, 6000);
    double elapsed = MsSince(start);
    EXPECT_NE(std::string::npos, line.find("text/x-tormel")) << line;
    EXPECT_GE(elapsed, 3000.0);
    EXPECT_LE(elapsed, 3500.0);
    // The pass that started the timer, and the one at its end.
    EXPECT_LE(passes - before, 3);
}

// While every pass moves a message, the network's idle work still runs about
// once a second, and at once when one of its timers runs out: a text held in a
// peer's conversation leaves when the conversation's timer says so.
TEST(SessionIdleWait, IdleWorkRunsOnTimeWhileEveryPassMovesAMessage)
{
    testnet::ScopedConfig config;
    // A peer conversation as the OSCAR and Yahoo sessions keep them, used by
    // the session's thread only.
    std::unique_ptr<seSessionData> peer;
    std::mutex idleMutex;
    std::vector<Clock::time_point> idleRuns;
    LoopbackRelay relay;
    ASSERT_TRUE(relay.Connect([&](testnet::Session* s) {
        s->onIdle = [&](testnet::Session* self) {
            {
                std::lock_guard<std::mutex> lock(idleMutex);
                idleRuns.push_back(Clock::now());
            }
            if (peer && peer->IsReadyToRelay())
            {
                peer->FlushQueue(false);
                self->GetParser()->SetSessionData(self->GetSessionData());
            }
        };
        s->onEnd = [&](testnet::Session*) { peer.reset(); };
    }));

    ServerWatch held(relay.server, {"held"});
    Traffic traffic(relay.client);

    // Armed 0.1 to 0.2 s into the second r, the 2-second timer runs out at
    // the start of r + 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point trafficFrom = Clock::now();
    WaitForFraction(100, 200);
    const int64_t runsOut = (TimerClockMs() / 1000 + 3) * 1000;
    ASSERT_TRUE(relay.OnSessionThread([&](testnet::Session* self) {
        peer.reset(new seSessionData(self));
        peer->peer = "bob";
        peer->requestTimer.SetTimeout(2);
        peer->QueueMessage(testnet::LineMessage::Text("bob", "", "held"), false);
    }));
    EXPECT_TRUE(testnet::WaitUntil([&] { return held.Arrived(0); }, 5000));
    // Enough whole seconds of traffic to count them.
    std::this_thread::sleep_until(trafficFrom + std::chrono::seconds(5));
    const Clock::time_point trafficTo = Clock::now();

    traffic.Stop();
    stThread::StopAndDelete(relay.listener);
    relay.listener = nullptr;

    EXPECT_GE(held.ArrivedMs(0), runsOut);
    EXPECT_LE(held.ArrivedMs(0), runsOut + 1000);
    // The idle work ran in most whole seconds of the traffic. Counted, not
    // each gap bounded: a loaded machine may stretch a gap past a second, but
    // idle work starved by the traffic leaves nearly every second without.
    const int seconds = static_cast<int>(MsBetween(trafficFrom, trafficTo) / 1000);
    int without = 0;
    for (int k = 0; k < seconds; ++k)
    {
        const Clock::time_point from = trafficFrom + std::chrono::seconds(k);
        const Clock::time_point to = from + std::chrono::seconds(1);
        without += std::none_of(idleRuns.begin(), idleRuns.end(),
                                [&](Clock::time_point run) { return run >= from && run < to; });
    }
    EXPECT_GE(seconds, 5);
    EXPECT_LT(2 * without, seconds) << without << " of " << seconds << " seconds without idle work";
}

// A step of the host's calendar clock, an hour back and then forward, moves no
// timer of a session, quiet or busy: the control text held for the underlayer
// wait and the text held for the peer's key leave when their own timers run
// out, not an hour late and not at once.
TEST(SessionIdleWait, CalendarStepsMoveNoSessionTimer)
{
    for (bool busy : {false, true})
    {
        SCOPED_TRACE(busy ? "busy" : "quiet");
        ScopedTestClock clock;
        testnet::ScopedConfig config;
        LoopbackRelay relay;
        ASSERT_TRUE(relay.Connect(nullptr));
        ServerWatch watch(relay.server, {"x-tormel", "held"});
        std::unique_ptr<Traffic> traffic(busy ? new Traffic(relay.client) : nullptr);
        ASSERT_TRUE(relay.OnSessionThread([](testnet::Session* self) {
            seSessionData* data = self->GetSessionData();
            data->StartRequestTimeout();
            data->QueueMessage(testnet::LineMessage::Text("bob", "", "held"), false);
            data->SendRequest("Content-Type: text/x-tormel\r\n", false);
        }));

        // Each pause lets the session run several passes (its waits are short
        // slices under the test clock).
        const auto passes = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
        for (int64_t step : {-3600, 7200})
        {
            stStepCalendarClock(step);
            passes();
            EXPECT_FALSE(watch.Arrived(0));
            EXPECT_FALSE(watch.Arrived(1));
        }
        clock.Advance(3);
        passes();
        EXPECT_FALSE(watch.Arrived(0));
        clock.Advance(1);
        EXPECT_TRUE(testnet::WaitUntil([&] { return watch.Arrived(0); }, 3000));
        clock.Advance(8);
        passes();
        EXPECT_FALSE(watch.Arrived(1));
        clock.Advance(1);
        EXPECT_TRUE(testnet::WaitUntil([&] { return watch.Arrived(1); }, 3000));

        if (traffic)
            traffic->Stop();
        stThread::StopAndDelete(relay.listener);
        relay.listener = nullptr;
    }
}

}  // namespace
