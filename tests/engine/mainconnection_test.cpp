// The listener on loopback: accepting, reaping, binding failures and stopping.
#include "engine/mainconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include "testnet.h"

namespace {

using testnet::Session;
using vorntest::ConnectFd;

class ListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(upstream.Listen(stIPV4Address(0x7F000001, 0)));
        stIPV4Address local;
        ASSERT_TRUE(upstream.GetLocal(local));
        server = local.ToString();
    }
    void TearDown() override
    {
        stThread::StopAndDelete(listener);
        for (int fd : clients)
            ::close(fd);
    }

    void Start(std::function<void(Session*)> configure = nullptr)
    {
        listener = new testnet::Listener("127.0.0.1", 0, server);
        listener->configure = configure;
        ASSERT_TRUE(listener->StartThread());
        ASSERT_TRUE(testnet::WaitUntil([this]() { return listener->GetListeningPort() != 0; }));
    }

    // A client connected through the listener to the upstream server.
    void Connect()
    {
        int fd = ConnectFd(listener->GetListeningPort());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        std::unique_ptr<stSocket> s = upstream.Accept(3000);
        ASSERT_TRUE(s);
        servers.push_back(std::move(s));
    }

    // Asks the listener to stop and joins it, keeping the object for checks;
    // answers the time it took in seconds.
    double StopAndJoin()
    {
        auto start = std::chrono::steady_clock::now();
        listener->Delete();
        listener->Wait();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    testnet::ScopedConfig config;
    stServerSocket upstream;
    std::string server;
    testnet::Listener* listener = nullptr;
    std::vector<int> clients;
    std::vector<std::unique_ptr<stSocket>> servers;
};

TEST_F(ListenerTest, EndedSessionsAreReapedOnce)
{
    Start();
    for (int i = 0; i < 3; ++i)
        Connect();
    ASSERT_TRUE(testnet::WaitUntil([this]() { return listener->GetSessionCount() == 3; }));
    for (int fd : clients)
        ::close(fd);
    clients.clear();
    EXPECT_TRUE(testnet::WaitUntil([this]() { return listener->GetSessionCount() == 0; }));
    EXPECT_EQ(3, listener->EndedTotal());
    EXPECT_EQ(0, listener->EndedTwice());
    EXPECT_EQ(3, listener->created.load());
}

TEST_F(ListenerTest, StoppingEndsActiveAndBlockedSessionsPromptly)
{
    Start();
    for (int i = 0; i < 5; ++i)
        Connect();
    ASSERT_TRUE(testnet::WaitUntil([this]() { return listener->GetSessionCount() == 5; }));
    // One session is in the middle of reading a line that never ends.
    ASSERT_TRUE(testnet::WriteFd(servers[0]->GetDescriptor(), "PARTIAL"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Another ends by itself just as the stop comes: it is reaped or
    // stopped, never both.
    ::close(clients.back());
    clients.pop_back();

    double seconds = StopAndJoin();
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(5, listener->EndedTotal());
    EXPECT_EQ(0, listener->EndedTwice());
    EXPECT_EQ(0u, listener->GetSessionCount());
    EXPECT_EQ(0, listener->GetListeningPort());
    for (int fd : clients)
        EXPECT_TRUE(testnet::PeerClosed(fd, 1000));

    // Deleting the joined listener joins nothing twice and upsets nothing.
    stThread::StopAndDelete(listener);
    listener = nullptr;
    EXPECT_EQ(std::string::npos, config.Log().find("wx: ")) << config.Log();
}

TEST_F(ListenerTest, SessionAddedWhileStoppingIsStoppedToo)
{
    // A session that spawns another as it ends (as a network does for a
    // connection it hands on) must not hang the stopping listener.
    Start([](Session* s) {
        s->onEnd = [](Session* self) {
            self->GetOwner()->AddSession(new Session(self->GetOwner(), nullptr));
        };
    });
    Connect();
    ASSERT_TRUE(testnet::WaitUntil([this]() { return listener->GetSessionCount() == 1; }));
    double seconds = StopAndJoin();
    EXPECT_LT(seconds, 1.5);
    EXPECT_EQ(2, listener->EndedTotal());
    EXPECT_EQ(0, listener->EndedTwice());
    EXPECT_EQ(0u, listener->GetSessionCount());
}

TEST_F(ListenerTest, IdleListenerCallsItsIdleHookAboutTenTimesASecond)
{
    Start();
    int before = listener->idleCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int calls = listener->idleCalls - before;
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 7);
}

TEST_F(ListenerTest, SecondListenerOnTheSamePortFailsToBind)
{
    Start();
    int port = listener->GetListeningPort();
    testnet::Listener* second = new testnet::Listener("127.0.0.1", port, server);
    ASSERT_TRUE(second->StartThread());
    EXPECT_TRUE(testnet::WaitUntil([second]() { return second->HasEnded(); }));
    stThread::StopAndDelete(second);
    EXPECT_NE(std::string::npos,
              config.Log().find("seMainConnection::Start(TEST#0): can't bind on port " + std::to_string(port)
                                + "\n"));
    EXPECT_NE(std::string::npos, config.Log().find("seMainConnection::Start(TEST#0): ready to accept connection"));
}

TEST_F(ListenerTest, ConnectionThatCannotBeAcceptedDoesNotMakeTheListenerSpin)
{
    Start();
    // Leave room for exactly one more descriptor: the test's client takes it
    // and the listener's accept then fails for want of descriptors.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    int fd = ConnectFd(listener->GetListeningPort());
    int before = listener->idleCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    int calls = listener->idleCalls - before;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    EXPECT_LE(calls, 8);
    EXPECT_EQ(0, listener->created.load());
    // With descriptors back the waiting client is taken.
    EXPECT_TRUE(testnet::WaitUntil([this]() { return listener->created.load() == 1; }));
}

TEST(ListenerInfo, DefaultsForMissingNames)
{
    testnet::Listener l(nullptr, 1863, "", 1, nullptr);
    std::string name, bind;
    int index = -1, mode = -1;
    unsigned short port = 0;
    l.GetServiceInfo(name, index, mode, bind, port);
    EXPECT_EQ("NONE", name);
    EXPECT_EQ("0.0.0.0", bind);
    EXPECT_EQ(0, index);
    EXPECT_EQ(1, mode);
    EXPECT_EQ(1863, port);

    // A session of this listener copies its parameters.
    Session s(&l, nullptr);
    EXPECT_EQ("NONE", s.GetServiceName());
    EXPECT_EQ("0.0.0.0", s.GetBindAddress());
    EXPECT_EQ(1, s.GetMode());
}

}  // namespace
