// How a quiet session waits: rarely woken while nothing happens, yet
// relaying at once when data comes and stopping at once when asked.
#include <chrono>
#include <string>
#include <thread>
#include <atomic>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/testnet.h"
#include "tools/timeout.h"

namespace
{

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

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
        listener->configure = configure;
        if (!listener->StartThread()
            || !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
            return false;
        client = vorntest::ConnectFd(listener->GetListeningPort());
        if (client < 0)
            return false;
        server = ::accept(serverListen, nullptr, nullptr);
        return server >= 0;
    }

    testnet::Listener* listener = nullptr;
    int serverListen = -1;
    int client = -1;
    int server = -1;
};

TEST(SessionIdleWait, QuietSessionWakesRarelyButRelaysAndStopsAtOnce)
{
    testnet::ScopedConfig config;
    testnet::Session* session = nullptr;
    LoopbackRelay relay;
    ASSERT_TRUE(relay.Connect([&session](testnet::Session* s) { session = s; }));
    int client = relay.client;
    int server = relay.server;
    ASSERT_TRUE(testnet::WriteFd(client, "hello\n"));
    ASSERT_EQ("hello\n", testnet::ReadLineFd(server));
    ASSERT_NE(nullptr, session);

    // Ten wake-ups a second would be about thirty here.
    int before = session->idleCalls;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int calls = session->idleCalls - before;
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 9);

    // Deep in a long wait, data still goes through at once, both ways.
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(testnet::WriteFd(client, "up\n"));
    ASSERT_EQ("up\n", testnet::ReadLineFd(server));
    ASSERT_TRUE(testnet::WriteFd(server, "down\n"));
    ASSERT_EQ("down\n", testnet::ReadLineFd(client));
    EXPECT_LT(MsSince(sent), 50.0);

    // Quiet again for a while, then the listener stops: the session's long
    // wait must not hold it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    Clock::time_point stopping = Clock::now();
    stThread::StopAndDelete(relay.listener);
    relay.listener = nullptr;
    EXPECT_LT(MsSince(stopping), 400.0);
    EXPECT_TRUE(testnet::PeerClosed(client, 1000));
    EXPECT_TRUE(testnet::PeerClosed(server, 1000));
}

// A quiet session sleeps long, but never past the moment one of its timers
// runs out: the timer acts as promptly as with the short waits.
TEST(SessionIdleWait, QuietSessionWakesWhenItsTimerRunsOut)
{
    testnet::ScopedConfig config;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<int64_t> expiredAtMs{0};
    stTimeout timer(0);
    LoopbackRelay relay;
    ASSERT_TRUE(relay.Connect([&](testnet::Session* s) {
        s->onLoop = [&](testnet::Session*) {
            if (!armed)
            {
                timer.SetTimeout(2);
                armed = true;
            }
            else if (!fired && timer.IsExpired())
            {
                expiredAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
                fired = true;
            }
        };
    }));

    ASSERT_TRUE(testnet::WaitUntil([&] { return fired.load(); }, 5000));
    // The timer runs out at the start of a whole second; the quiet session
    // must see it then, not up to a second later.
    EXPECT_LT(expiredAtMs.load() % 1000, 200);
}

}  // namespace
