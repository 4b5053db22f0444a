#include "tools/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <wx/thread.h>

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace
{

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

stIPV4Address Loopback(unsigned short port = 0)
{
    return stIPV4Address(0x7F000001u, port);
}

// A connected pair over loopback: `client` connected to an ephemeral port,
// `accepted` the listener's side of it.
struct Pair
{
    stServerSocket listener;
    stSocket client;
    std::unique_ptr<stSocket> accepted;

    Pair()
    {
        EXPECT_TRUE(listener.Listen(Loopback()));
        stIPV4Address local;
        EXPECT_TRUE(listener.GetLocal(local));
        EXPECT_TRUE(client.Connect(local, 2));
        accepted = listener.Accept(2000);
        EXPECT_NE(accepted, nullptr);
    }

    void Send(const std::string& bytes)
    {
        client.SetFlags(ST_SOCKET_WAITALL);
        client.Write(bytes.data(), bytes.size());
        ASSERT_EQ(client.LastCount(), bytes.size());
    }

    // Half-closes the client: the accepted side sees the end of the data,
    // while the client can still receive the reply.
    void EndRequest() { shutdown(client.GetDescriptor(), SHUT_WR); }

    // Everything the accepted side still holds, once the client has closed.
    std::string Drain(stSocket& s)
    {
        std::string out;
        char buf[4096];
        s.SetFlags(ST_SOCKET_NONE);
        s.SetTimeout(2);
        for (;;)
        {
            s.Read(buf, sizeof(buf));
            if (s.LastCount() == 0)
                break;
            out.append(buf, s.LastCount());
        }
        return out;
    }
};

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// A worker thread that runs one blocking operation and records how it ended.
class OperationThread : public wxThread
{
public:
    explicit OperationThread(std::function<void()> op) : wxThread(wxTHREAD_JOINABLE), op_(std::move(op)) {}
    std::atomic<bool> started{false};

protected:
    ExitCode Entry() override
    {
        started = true;
        op_();
        return nullptr;
    }

private:
    std::function<void()> op_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

TEST(SocketAddressTest, ParseHostPort)
{
    struct Case
    {
        const char* text;
        const char* host;
        unsigned short port;
    };
    const Case cases[] = {
        {"example", "example", 0},
        {"example:5190", "example", 5190},
        {"a:70000", "a", 4464},           // kept to 16 bits
        {"a:1:2", "a", 1},                // split at the first colon
        {"a:", "a", 0},
        {"a: 42x", "a", 42},              // read like atoi
        {"a:-1", "a", 65535},
        {"a:99999999999999999999", "a", 65535},  // 10^20 - 1 mod 65536,
        {":80", "", 80},
    };
    for (const Case& c : cases)
    {
        std::string host = "old";
        unsigned short port = 7;
        EXPECT_TRUE(ParseHostPort(c.text, host, port)) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    std::string host;
    unsigned short port = 0;
    EXPECT_FALSE(ParseHostPort(nullptr, host, port));
}

TEST(SocketAddressTest, MakeIPV4Address)
{
    const stIPV4Address any = MakeIPV4Address(nullptr);
    EXPECT_TRUE(any.IsValid());
    EXPECT_EQ(any.GetIP(), 0u);
    EXPECT_EQ(any.GetPort(), 0);

    const stIPV4Address quad = MakeIPV4Address("192.0.2.7:80");
    EXPECT_TRUE(quad.IsValid());
    EXPECT_EQ(quad.GetIP(), 0xC0000207u);
    EXPECT_EQ(quad.GetByte(0), 192);
    EXPECT_EQ(quad.GetByte(3), 7);
    EXPECT_EQ(quad.ToString(), "192.0.2.7:80");

    const stIPV4Address named = MakeIPV4Address("localhost:1863");
    EXPECT_TRUE(named.IsValid());
    EXPECT_EQ(named.GetByte(0), 127);
    EXPECT_EQ(named.GetHost(), "localhost");
    EXPECT_EQ(named.GetPort(), 1863);

    // Names that do not resolve, and empty ones, never become 0.0.0.0.
    for (const char* text : {"no-such-host.invalid:80", ":80", ""})
    {
        const stIPV4Address bad = MakeIPV4Address(text);
        EXPECT_FALSE(bad.IsValid()) << text;
        stSocket s;
        EXPECT_FALSE(s.Connect(bad, 1)) << text;
        EXPECT_EQ(s.LastError(), ST_SOCKET_INVADDR) << text;
    }
}

// ---------------------------------------------------------------------------
// Connect, listen, accept

TEST(SocketTest, ConnectFailsFastOnClosedPortAndOnAnyAddress)
{
    unsigned short port;
    {
        stServerSocket probe(Loopback());
        ASSERT_TRUE(probe.IsOk());
        stIPV4Address local;
        ASSERT_TRUE(probe.GetLocal(local));
        port = local.GetPort();
    }  // closed again: nothing listens there now

    stSocket s;
    const auto start = Clock::now();
    EXPECT_FALSE(s.Connect(Loopback(port), 5));
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(s.LastError(), ST_SOCKET_IOERR);
    EXPECT_FALSE(s.IsOk());
    EXPECT_FALSE(s.IsConnected());

    // 0.0.0.0 would reach this host's own services.
    stServerSocket listener(Loopback());
    stIPV4Address local;
    ASSERT_TRUE(listener.GetLocal(local));
    EXPECT_FALSE(s.Connect(stIPV4Address(0, local.GetPort()), 1));
    EXPECT_EQ(s.LastError(), ST_SOCKET_INVADDR);
}

TEST(SocketTest, ListenAcceptAndAddresses)
{
    stServerSocket listener(Loopback());
    ASSERT_TRUE(listener.IsOk());
    stIPV4Address local;
    ASSERT_TRUE(listener.GetLocal(local));
    EXPECT_NE(local.GetPort(), 0);

    // The same port cannot be taken twice.
    stServerSocket second(local);
    EXPECT_FALSE(second.IsOk());

    // Nobody waits: accept answers at once, or after its wait.
    auto start = Clock::now();
    EXPECT_EQ(listener.Accept(), nullptr);
    EXPECT_FALSE(listener.WaitForAccept(0));
    EXPECT_LT(SecondsSince(start), 0.05);
    start = Clock::now();
    EXPECT_EQ(listener.Accept(100), nullptr);
    EXPECT_GE(SecondsSince(start), 0.09);
    EXPECT_LT(SecondsSince(start), 0.5);

    stSocket client;
    ASSERT_TRUE(client.Connect(local, 2));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(listener.WaitForAccept(1000));
    std::unique_ptr<stSocket> accepted = listener.Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->IsConnected());
    EXPECT_EQ(accepted->GetTimeout(), 600);
    EXPECT_EQ(accepted->GetFlags(), ST_SOCKET_NONE);

    stIPV4Address peer, clientLocal, acceptedLocal, clientPeer;
    ASSERT_TRUE(accepted->GetPeer(peer));
    ASSERT_TRUE(client.GetLocal(clientLocal));
    ASSERT_TRUE(accepted->GetLocal(acceptedLocal));
    ASSERT_TRUE(client.GetPeer(clientPeer));
    EXPECT_EQ(peer.ToString(), clientLocal.ToString());
    EXPECT_EQ(acceptedLocal.ToString(), local.ToString());
    EXPECT_EQ(clientPeer.ToString(), local.ToString());
}

// ---------------------------------------------------------------------------
// Read, write, wait

TEST(SocketTest, ReadModes)
{
    Pair p;
    stSocket& s = *p.accepted;
    s.SetTimeout(2);
    char buf[16];

    // Mode none returns what is there.
    p.Send("abc");
    s.Read(buf, sizeof(buf));
    EXPECT_FALSE(s.Error());
    EXPECT_EQ(std::string(buf, s.LastCount()), "abc");

    // Wait-all collects the bytes of several writes.
    std::thread writer([&p]() {
        p.Send("12345");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.Send("678");
    });
    s.SetFlags(ST_SOCKET_WAITALL);
    s.Read(buf, 8);
    writer.join();
    EXPECT_FALSE(s.Error());
    EXPECT_EQ(std::string(buf, s.LastCount()), "12345678");

    // The peer closes half-way: the count tells what came, the error why.
    p.Send("xy");
    p.client.Close();
    s.Read(buf, 8);
    EXPECT_EQ(s.LastCount(), 2u);
    EXPECT_TRUE(s.Error());
    EXPECT_EQ(s.LastError(), ST_SOCKET_LOST);
    EXPECT_FALSE(s.IsConnected());

    // Writing to a closed peer fails without killing the process by SIGPIPE.
    const std::string big(1 << 20, 'z');
    s.Write(big.data(), big.size());
    s.Write(big.data(), big.size());
    EXPECT_TRUE(s.Error());
    EXPECT_LT(s.LastCount(), big.size());
}

TEST(SocketTest, ExactReadsAndWritesSpanShortTransfers)
{
    Pair p;
    stSocket& s = *p.accepted;
    s.SetTimeout(2);

    // A large block goes out in several writes and is read back whole, in
    // the socket's plain mode, whatever sizes the reads return.
    std::string block(3 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    std::thread writer([&]() { EXPECT_TRUE(WriteExactly(p.client, block.data(), block.size())); });
    std::string got(block.size(), '\0');
    size_t done = 0;
    EXPECT_TRUE(ReadExactly(s, &got[0], got.size(), &done));
    writer.join();
    EXPECT_EQ(done, block.size());
    EXPECT_TRUE(got == block);

    // A peer that trickles the bytes gets one timeout for all of them, not
    // one per read.
    s.SetTimeout(1);
    std::atomic<bool> stopTrickle{false};
    std::thread trickler([&]() {
        for (int i = 0; i < 10 && !stopTrickle; ++i)
        {
            p.Send("t");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    char slow[10];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadExactly(s, slow, sizeof slow, &done));
    const auto took = std::chrono::steady_clock::now() - start;
    stopTrickle = true;
    trickler.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_GE(done, 2u);
    EXPECT_FALSE(s.HasDeadline());
    s.SetTimeout(0);
    char rest[16];
    s.Read(rest, sizeof rest);  // what trickled in after the failure
    s.SetTimeout(2);

    // The peer closes short of the count: false, and what came is counted.
    p.Send("abc");
    p.client.Close();
    char buf[8];
    EXPECT_FALSE(ReadExactly(s, buf, sizeof buf, &done));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(SocketTest, SilentPeerTimesOut)
{
    Pair p;
    stSocket& s = *p.accepted;
    s.SetTimeout(1);
    s.SetFlags(ST_SOCKET_WAITALL);
    p.Send("ab");
    char buf[8];
    const auto start = Clock::now();
    s.Read(buf, sizeof(buf));
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(s.LastCount(), 2u);
    EXPECT_EQ(s.LastError(), ST_SOCKET_TIMEDOUT);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.6);
    // Still connected: only the wait ran out.
    EXPECT_TRUE(s.IsConnected());
}

// Signals interrupt poll() and recv(); the wait goes on with the time that
// remains instead of failing or starting over.
TEST(SocketTest, InterruptedWaitsKeepTheirDeadline)
{
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pair p;
    stSocket& s = *p.accepted;
    s.SetTimeout(1);
    s.SetFlags(ST_SOCKET_WAITALL);
    std::atomic<bool> done{false};
    double elapsed = 0;
    std::thread reader([&]() {
        char buf[4];
        const auto start = Clock::now();
        s.Read(buf, sizeof(buf));
        elapsed = SecondsSince(start);
        done = true;
    });
    const pthread_t target = reader.native_handle();
    while (!done)
    {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(s.LastError(), ST_SOCKET_TIMEDOUT);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.6);
}

TEST(SocketTest, WaitForReadSeesDataAndClose)
{
    Pair p;
    stSocket& s = *p.accepted;
    EXPECT_FALSE(s.WaitForRead(0, 0));
    auto start = Clock::now();
    EXPECT_FALSE(s.WaitForRead(0, 150));
    EXPECT_GE(SecondsSince(start), 0.14);

    p.Send("x");
    EXPECT_TRUE(s.WaitForRead(1, 0));

    // A connection shut down by the peer counts as readable, and the read
    // then reports the loss.
    char c;
    s.Read(&c, 1);
    p.client.Shutdown();
    EXPECT_TRUE(s.WaitForRead(1, 0));
    s.Read(&c, 1);
    EXPECT_EQ(s.LastError(), ST_SOCKET_LOST);
}

TEST(SocketTest, WaitForReadAnyTellsWhichSocket)
{
    Pair a, b;
    std::vector<stSocket*> sockets = {a.accepted.get(), nullptr, b.accepted.get()};
    std::vector<bool> readable;

    auto start = Clock::now();
    EXPECT_FALSE(stSocket::WaitForReadAny(sockets, 100, &readable));
    EXPECT_GE(SecondsSince(start), 0.09);
    EXPECT_EQ(readable, std::vector<bool>({false, false, false}));

    b.Send("x");
    EXPECT_TRUE(stSocket::WaitForReadAny(sockets, 1000, &readable));
    EXPECT_EQ(readable, std::vector<bool>({false, false, true}));

    EXPECT_FALSE(stSocket::WaitForReadAny({nullptr}, 0));
}

// Descriptor numbers above 1023 are beyond what select() can watch.
TEST(SocketTest, WorksWithDescriptorsAbove1023)
{
    std::vector<int> filler;
    const int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    while (true)
    {
        const int fd = dup(devnull);
        if (fd < 0)
            break;
        filler.push_back(fd);
        if (fd > 1100)
            break;
    }
    if (filler.empty() || filler.back() <= 1100)
    {
        for (int fd : filler)
            close(fd);
        close(devnull);
        GTEST_SKIP() << "descriptor limit too low";
    }

    {
        Pair p;
        ASSERT_GT(p.accepted->GetDescriptor(), 1023);
        ASSERT_GT(p.client.GetDescriptor(), 1023);
        p.accepted->SetTimeout(2);
        p.Send("hello");
        EXPECT_TRUE(p.accepted->WaitForRead(1, 0));
        EXPECT_TRUE(stSocket::WaitForReadAny({p.accepted.get()}, 100));
        char buf[5];
        p.accepted->SetFlags(ST_SOCKET_WAITALL);
        p.accepted->Read(buf, 5);
        EXPECT_EQ(std::string(buf, p.accepted->LastCount()), "hello");
    }
    for (int fd : filler)
        close(fd);
    close(devnull);
}

// A stop request of the calling thread ends every blocked wait within a slice.
TEST(SocketTest, StopRequestEndsBlockedOperations)
{
    struct Case
    {
        const char* name;
        std::function<bool(Pair&)> op;  // true when it ended as a failure
    };
    const Case cases[] = {
        {"wait-all read",
         [](Pair& p) {
             char buf[8];
             p.accepted->SetFlags(ST_SOCKET_WAITALL);
             p.accepted->Read(buf, sizeof(buf));
             return p.accepted->LastError() == ST_SOCKET_STOPPED;
         }},
        {"wait for read", [](Pair& p) { return !p.accepted->WaitForRead(); }},
        {"wait for read, explicit time", [](Pair& p) { return !p.accepted->WaitForRead(5, 0); }},
        {"wait on several",
         [](Pair& p) { return !stSocket::WaitForReadAny({p.accepted.get(), &p.client}, 5000); }},
        {"accept", [](Pair& p) { return p.listener.Accept(5000) == nullptr; }},
        {"socks handshake",
         [](Pair& p) {
             std::string target;
             return !Socks4(*p.accepted, target);
         }},
    };
    for (const Case& c : cases)
    {
        Pair p;
        // Long enough to show that the stop ended the wait, short enough that
        // a missed stop request fails instead of hanging.
        p.accepted->SetTimeout(5);
        std::atomic<bool> failed{false};
        std::atomic<double> ended{0};
        const auto start = Clock::now();
        auto* t = new OperationThread([&]() {
            failed = c.op(p);
            ended = SecondsSince(start);
        });
        ASSERT_EQ(t->Run(), wxTHREAD_NO_ERROR);
        while (!t->started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto stop = Clock::now();
        t->Delete();
        const double stopTook = SecondsSince(stop);
        delete t;
        EXPECT_TRUE(failed) << c.name;
        EXPECT_GE(ended, 0.3) << c.name;  // it really blocked
        EXPECT_LT(stopTook, 0.5) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Text readers

TEST(SocketTextTest, ReadLine)
{
    Pair p;
    stSocket& s = *p.accepted;
    s.SetTimeout(1);
    const std::string longLine(1030, 'L');
    p.Send("VER 1 MSNP8\r\nnext\n" + longLine + "\nrest");
    std::string line;
    ASSERT_TRUE(ReadLine(s, line));
    EXPECT_EQ(line, "VER 1 MSNP8\r\n");
    ASSERT_TRUE(ReadLine(s, line));
    EXPECT_EQ(line, "next\n");
    // 1024 bytes without a line feed: cut there, the rest stays.
    ASSERT_TRUE(ReadLine(s, line));
    EXPECT_EQ(line, std::string(1024, 'L'));
    ASSERT_TRUE(ReadLine(s, line));
    EXPECT_EQ(line, "LLLLLL\n");
    // A line the peer never finishes.
    p.client.Close();
    EXPECT_FALSE(ReadLine(s, line));
}

TEST(SocketTextTest, ReadCString)
{
    struct Case
    {
        std::string sent;
        bool ok;
        std::string text;
        size_t leftover;  // bytes still in the socket afterwards
    };
    const std::string k1024(1024, 'u');
    const Case cases[] = {
        {std::string("alice\0next", 10), true, "alice", 4},
        {std::string("\0", 1), true, "", 0},
        {k1024 + std::string("\0x", 2), true, k1024, 1},
        // No NUL within the limit: refused, not cut; 1025 bytes taken.
        {k1024 + "vv" + std::string("\0", 1), false, "", 2},
        // The peer closes before the NUL.
        {"abc", false, "", 0},
    };
    for (const Case& c : cases)
    {
        Pair p;
        p.accepted->SetTimeout(1);
        p.Send(c.sent);
        p.EndRequest();
        std::string text = "old";
        EXPECT_EQ(ReadCString(*p.accepted, text), c.ok) << c.sent.size();
        EXPECT_EQ(text, c.text) << c.sent.size();
        EXPECT_EQ(p.Drain(*p.accepted).size(), c.leftover) << c.sent.size();
    }
}

// ---------------------------------------------------------------------------
// SOCKS 4 / 4a

TEST(Socks4Test, Requests)
{
    struct Case
    {
        const char* name;
        std::string request;
        bool ok;
        std::string target;
        std::string reply;     // what the client receives; empty: nothing
        std::string log;       // a line the handshake must log
        size_t leftover;       // request bytes the handshake did not take
    };
    const std::string user1024(1024, 'u');
    const Case cases[] = {
        {"socks 4", Bytes({4, 1, 0, 80, 192, 0, 2, 7}) + "alice" + Bytes({0}), true, "192.0.2.7:80",
         Bytes({4, 90, 0, 80, 192, 0, 2, 7}), "SOCKS4 userID: alice\n", 0},
        {"socks 4a", Bytes({4, 1, 0x14, 0x66, 0, 0, 0, 1, 0}) + "example" + Bytes({0}), true, "example:5222",
         Bytes({4, 90, 0x14, 0x66, 0, 0, 0, 1}), "SOCKS4 host: example:5222\r\n", 0},
        {"user id of 1024", Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + user1024 + Bytes({0}), true, "10.0.0.1:80",
         Bytes({4, 90, 0, 80, 10, 0, 0, 1}), "Ending SOCKS 4 Negotiation\n", 0},
        {"version 5", Bytes({5, 1, 0, 80, 192, 0, 2, 7, 0}), false, "", "", "Socks4: not a socks 4 client\n", 8},
        {"bind command", Bytes({4, 2, 0, 80, 192, 0, 2, 7, 0}), false, "", "",
         "Socks4: error, client is not asking for SOCKS 4 connect mode\n", 0},
        {"address 0.0.0.0", Bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}) + "example" + Bytes({0}), false, "", "",
         "Socks4: bad address requested (0.0.0.0)\n", 0},
        {"empty 4a host", Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 0}), false, "", "",
         "Socks4: error while reading SOCKS 4a host\n", 0},
        {"user id too long", Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + user1024 + "uu" + Bytes({0}), false, "", "",
         "Socks4: error while reading userID\n", 2},
        {"4a host too long", Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + std::string(1025, 'h') + Bytes({0}), false, "",
         "", "Socks4: error while reading SOCKS 4a host\n", 1},
        {"short request", Bytes({4, 1, 0}), false, "", "", "Socks4: read(2) error\n", 0},
        {"nothing", "", false, "", "", "Socks4: read(1) error\n", 0},
    };
    for (const Case& c : cases)
    {
        Pair p;
        p.accepted->SetTimeout(1);
        p.Send(c.request);
        p.EndRequest();  // no case waits for a timeout

        std::string target = "untouched";
        testing::internal::CaptureStdout();
        const bool ok = Socks4(*p.accepted, target);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(target, c.ok ? c.target : "untouched") << c.name;
        EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
        EXPECT_THAT(log, HasSubstr("Ending SOCKS 4 Negotiation\n")) << c.name;
        if (ok)
        {
            EXPECT_EQ(p.accepted->GetFlags(), ST_SOCKET_NONE) << c.name;  // mode restored
        }

        EXPECT_EQ(p.Drain(*p.accepted).size(), c.leftover) << c.name;
        p.accepted->Close();
        EXPECT_EQ(p.Drain(p.client), c.reply) << c.name;
    }
}

// A client that trickles its request gets one timeout for the whole
// handshake, not one per byte.
TEST(Socks4Test, HandshakeBoundedByTimeout)
{
    Pair p;
    p.accepted->SetTimeout(1);
    std::atomic<bool> done{false};
    std::thread trickler([&]() {
        p.Send(Bytes({4, 1, 0, 80, 192, 0, 2, 7}));
        while (!done)
        {
            p.client.Write("u", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string target;
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    const bool ok = Socks4(*p.accepted, target);
    const std::string log = testing::internal::GetCapturedStdout();
    const double elapsed = SecondsSince(start);
    done = true;
    trickler.join();
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr("Socks4: error while reading userID\n"));
    EXPECT_LT(elapsed, 1.6);
}

// A client that goes quiet, and keeps its connection open, at any point of
// its request is given up after the socket's timeout.
TEST(Socks4Test, SilentClientIsGivenUp)
{
    struct Case
    {
        const char* name;
        std::string request;  // sent before the client falls silent
        std::string log;
    };
    const Case cases[] = {
        {"nothing", "", "Socks4: read(1) error\n"},
        {"version only", Bytes({4}), "Socks4: read(2) error\n"},
        {"no user id end", Bytes({4, 1, 0, 80, 192, 0, 2, 7}) + "ali", "Socks4: error while reading userID\n"},
        {"no 4a host end", Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "exam", "Socks4: error while reading SOCKS 4a host\n"},
    };
    for (const Case& c : cases)
    {
        Pair p;
        p.accepted->SetTimeout(1);
        if (!c.request.empty())
            p.Send(c.request);
        std::string target = "untouched";
        const auto start = Clock::now();
        testing::internal::CaptureStdout();
        const bool ok = Socks4(*p.accepted, target);
        const std::string log = testing::internal::GetCapturedStdout();
        const double elapsed = SecondsSince(start);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(target, "untouched") << c.name;
        EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
        EXPECT_GE(elapsed, 0.9) << c.name;  // it did wait for the client
        EXPECT_LT(elapsed, 1.6) << c.name;
        // Nothing was granted.
        p.accepted->Close();
        EXPECT_EQ(p.Drain(p.client), "") << c.name;
    }
}
