// The server program as its users run it: the built executable started as a
// child process on temporary configurations, with clients and scripted MSN
// servers on loopback.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vornproc.h"

#ifndef VORN_BINARY
#define VORN_BINARY ""
#endif

namespace
{

using namespace vorntest;

const int MODE_DIRECT_NUMBER = 0;
const int MODE_SOCKS4_NUMBER = 1;

// An MSN command with a payload: the byte count goes into token 3.
std::string MsnWithPayload(const std::string& head, const std::string& payload)
{
    return head + " " + std::to_string(payload.size()) + "\r\n" + payload;
}

// Reads one MSN command whose token 3 announces a payload; the whole
// command with its payload, "" when it does not arrive.
std::string RecvMsnWithPayload(int fd, int timeoutMs = 3000)
{
    std::string line = RecvLine(fd, timeoutMs);
    if (line.empty())
        return std::string();
    size_t at = line.rfind(' ');
    long length = std::strtol(line.c_str() + at + 1, nullptr, 10);
    if (length < 0 || length > 65536)
        return std::string();
    std::string payload = RecvExactly(fd, static_cast<size_t>(length), timeoutMs);
    if (payload.size() != static_cast<size_t>(length))
        return std::string();
    return line + payload;
}

std::string AllByteValues(bool ascending)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(ascending ? i : 255 - i);
    return bytes;
}

class VornProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::string(VORN_BINARY).empty())
            GTEST_SKIP() << "this build has no server program";
    }
    void TearDown() override { vorn.Kill(); }

    // Starts the program on a configuration made by `makeConfig` and waits
    // until `listeners` listeners are ready. A port taken by somebody else
    // between choosing it and binding it makes a fresh configuration.
    bool StartServing(const std::function<std::string()>& makeConfig, int listeners)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            vorn.Kill();
            std::string conf = dir.Write("vorn.conf", makeConfig());
            if (!vorn.Start(VORN_BINARY, {conf}, dir.path, output))
                return false;
            bool ready = WaitFor(
                [&] {
                    std::string out = vorn.Output();
                    return CountOf(out, "ready to accept connection on port") >= static_cast<size_t>(listeners)
                           || out.find("can't bind") != std::string::npos;
                },
                5000);
            if (ready && vorn.Output().find("can't bind") == std::string::npos)
                return true;
        }
        return false;
    }

    // Starts the program with a direct and a SOCKS4 service whose default
    // server is the given loopback port; their ports go to direct and socks.
    bool StartDirectAndSocks(unsigned short serverPort, unsigned short& direct, unsigned short& socks)
    {
        auto make = [&] {
            direct = FreePort();
            socks = FreePort();
            return MakeConfig({{direct, nullptr}, {socks, "SOCKS4"}},
                              "127.0.0.1:" + std::to_string(serverPort));
        };
        return StartServing(make, 2);
    }

    // Asks the program to stop and expects an orderly exit within `ms`.
    void ExpectOrderlyStop(int ms)
    {
        Clock::time_point asked = Clock::now();
        vorn.Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(vorn.WaitExit(ms, &status)) << "still running after " << ms << " ms\n" << vorn.Output();
        EXPECT_EQ(0, status) << vorn.Output();
        EXPECT_LT(SecondsSince(asked), ms / 1000.0);
    }

    TempDir dir;
    std::string output = dir.Track("output.txt");
    VornProcess vorn;
};

// ---------------------------------------------------------------------------
// Start-up failures

TEST_F(VornProgramTest, UnusableSetupsEndAtOnceWithTheirStatus)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;  // "@" stands for the temporary directory
        int status;
        const char* logged;
    };
    dir.Write("none.conf", MakeConfig({}, ""));
    // Two arguments: both ignored, the fixed paths are tried and the working
    // directory's file is found (it declares no service).
    dir.Write("vorn.conf", MakeConfig({}, ""));
    const Case cases[] = {
        {"no service", {"@/none.conf"}, 254, "No service to launch\n"},
        {"missing file", {"@/missing.conf"}, 255, "unable to open '"},
        {"directory", {"@"}, 255, "unable to open '"},
        {"two arguments", {"@/missing.conf", "@/other.conf"}, 254, "No service to launch\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a[0] == '@' ? dir.path + a.substr(1) : a);
        if (c.status == 254 && args.size() == 2 && access("/usr/local/vorn/etc/vorn.conf", F_OK) == 0)
            continue;  // the machine's own configuration would be read first
        VornProcess p;
        ASSERT_TRUE(p.Start(VORN_BINARY, args, dir.path, output));
        int status = -1;
        ASSERT_TRUE(p.WaitExit(3000, &status)) << p.Output();
        EXPECT_EQ(c.status, status) << p.Output();
        std::string out = p.Output();
        EXPECT_EQ(0u, out.find("VornServer for Linux 2.2.1.0")) << out;
        EXPECT_NE(std::string::npos, out.find(c.logged)) << out;
        EXPECT_EQ(std::string::npos, out.find("ready to accept")) << out;
    }
}

// ---------------------------------------------------------------------------
// Services and stopping

TEST_F(VornProgramTest, ServicesAreAnnouncedInNetworkOrderAndNumberedPerNetwork)
{
    struct Service
    {
        const char* label;
        const char* element;  // null: MSN, written by MakeConfig
        const char* mode;
        int modeNumber;
        int index;
        unsigned short port;
    };
    std::vector<Service> services = {
        {"MSN", nullptr, nullptr, MODE_DIRECT_NUMBER, 0, 0},
        {"MSN", nullptr, "SOCKS4", MODE_SOCKS4_NUMBER, 1, 0},
        {"AIM", "aim", nullptr, MODE_DIRECT_NUMBER, 0, 0},
        {"ICQ", "icq", "SOCKS4", MODE_SOCKS4_NUMBER, 0, 0},
        {"YAHOO", "yahoo", nullptr, MODE_DIRECT_NUMBER, 0, 0},
    };
    // The file lists the other networks before MSN, in reverse order; the log
    // must not.
    auto make = [&] {
        for (Service& s : services)
            s.port = FreePort();
        std::ostringstream other;
        for (auto s = services.rbegin(); s != services.rend(); ++s)
        {
            if (s->element == nullptr)
                continue;
            other << "<" << s->element << "><services><service>";
            if (s->mode != nullptr)
                other << "<mode>" << s->mode << "</mode>";
            other << "<bind>127.0.0.1</bind><port>" << s->port << "</port></service></services></"
                  << s->element << ">\n";
        }
        return MakeConfig({{services[0].port, nullptr}, {services[1].port, "SOCKS4"}}, "127.0.0.1:1",
                          other.str());
    };
    ASSERT_TRUE(StartServing(make, static_cast<int>(services.size()))) << vorn.Output();

    std::string out = vorn.Output();
    size_t previous = 0;
    for (const Service& s : services)
    {
        SCOPED_TRACE(std::string(s.label) + "#" + std::to_string(s.index));
        std::string announced = std::string(s.label) + " Service on 127.0.0.1:" + std::to_string(s.port)
                                + ", mode " + std::to_string(s.modeNumber) + "\n";
        size_t at = out.find(announced);
        ASSERT_NE(std::string::npos, at) << out;
        EXPECT_GT(at, previous) << out;
        previous = at;
        EXPECT_NE(std::string::npos, out.find("seMainConnection::Start(" + std::string(s.label) + "#"
                                              + std::to_string(s.index)
                                              + "): ready to accept connection on port "
                                              + std::to_string(s.port)))
            << out;
    }

    ExpectOrderlyStop(2000);
}

TEST_F(VornProgramTest, StopEndsEveryKindOfWaitingClientPromptly)
{
    EchoServer server;
    unsigned short direct = 0, socks = 0;
    ASSERT_TRUE(StartDirectAndSocks(server.port, direct, socks)) << vorn.Output();

    // Idle: a relayed session with nothing to say.
    int idle = ConnectFd(direct);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(SendAll(idle, "VER 1 MSNP8 CVR0\r\n"));
    ASSERT_EQ("VER 1 MSNP8 CVR0\r\n", RecvLine(idle));
    // Silent: connected to the SOCKS 4 service and never asking anything.
    int silent = ConnectFd(socks);
    ASSERT_GE(silent, 0);
    // Half a SOCKS 4 request, and half a command line of a relayed session:
    // both sessions sit in the middle of a read.
    int halfRequest = ConnectFd(socks);
    ASSERT_GE(halfRequest, 0);
    ASSERT_TRUE(SendAll(halfRequest, std::string("\x04\x01\x07", 3)));
    int halfLine = ConnectFd(direct);
    ASSERT_GE(halfLine, 0);
    ASSERT_TRUE(SendAll(halfLine, "CHG 2 NL"));
    // Half closed: the client will send nothing more but still reads.
    int halfClosed = ConnectFd(direct);
    ASSERT_GE(halfClosed, 0);
    ASSERT_TRUE(SendAll(halfClosed, "PNG\r\n"));
    ASSERT_EQ("PNG\r\n", RecvLine(halfClosed));
    ::shutdown(halfClosed, SHUT_WR);

    ASSERT_TRUE(vorn.WaitForOutput("connection received from 127.0.0.1", 3000, 5)) << vorn.Output();
    ASSERT_TRUE(WaitFor([&] { return server.Accepted() >= 3; }, 3000));

    ExpectOrderlyStop(2000);
    for (int fd : {idle, silent, halfRequest, halfLine, halfClosed})
    {
        EXPECT_TRUE(PeerCloses(fd, 500));
        ::close(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return server.Open() == 0; }, 2000));
}

TEST_F(VornProgramTest, ListenerOnATakenPortStartsOnceThePortIsFree)
{
    unsigned short port = 0;
    int holder = ListenFd(0, &port);
    ASSERT_GE(holder, 0);
    EchoServer server;
    std::string conf = dir.Write("vorn.conf", MakeConfig({{port, nullptr}}, "127.0.0.1:" + std::to_string(server.port)));
    ASSERT_TRUE(vorn.Start(VORN_BINARY, {conf}, dir.path, output));
    const std::string cannot = "seMainConnection::Start(MSN#0): can't bind on port " + std::to_string(port);
    const std::string ready = "seMainConnection::Start(MSN#0): ready to accept connection on port " + std::to_string(port);
    ASSERT_TRUE(vorn.WaitForOutput(cannot, 5000)) << vorn.Output();
    ::close(holder);

    // The listener is rebuilt by the supervision, which looks every 15 s.
    ASSERT_TRUE(vorn.WaitForOutput(ready, 20000)) << vorn.Output();
    double after = SecondsSince(vorn.StartedAt());
    EXPECT_GE(after, 14.0);
    EXPECT_LT(after, 18.0);
    EXPECT_EQ(1u, CountOf(vorn.Output(), cannot)) << vorn.Output();

    int client = ConnectFd(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "PNG\r\n"));
    EXPECT_EQ("PNG\r\n", RecvLine(client));
    ::close(client);
    ExpectOrderlyStop(2000);
}

TEST_F(VornProgramTest, Socks5AndHttpServicesRefuseEveryClient)
{
    EchoServer server;
    unsigned short socks5 = 0, http = 0;
    auto make = [&] {
        socks5 = FreePort();
        http = FreePort();
        return MakeConfig({{socks5, "SOCKS5"}, {http, "HTTP"}}, "127.0.0.1:" + std::to_string(server.port));
    };
    ASSERT_TRUE(StartServing(make, 2)) << vorn.Output();
    std::string out = vorn.Output();
    EXPECT_NE(std::string::npos, out.find("MSN Service on 127.0.0.1:" + std::to_string(socks5) + ", mode 2\n"));
    EXPECT_NE(std::string::npos, out.find("MSN Service on 127.0.0.1:" + std::to_string(http) + ", mode 3\n"));

    // Even a request that would be valid for the mode is not served.
    const std::string requests[] = {std::string("\x05\x01\x00", 3), "CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n"};
    const unsigned short ports[] = {socks5, http};
    for (int i = 0; i < 2; ++i)
    {
        int fd = ConnectFd(ports[i]);
        ASSERT_GE(fd, 0);
        SendAll(fd, requests[i]);
        EXPECT_TRUE(PeerCloses(fd, 2000));
        ::close(fd);
    }
    ASSERT_TRUE(vorn.WaitForOutput(": service unknown\n", 2000, 2)) << vorn.Output();
    EXPECT_EQ(0, server.Accepted());
    ExpectOrderlyStop(2000);
}

// ---------------------------------------------------------------------------
// Relaying

TEST_F(VornProgramTest, DirectModeRelaysEveryByteValueBothWays)
{
    const std::string header = "MIME-Version: 1.0\r\nContent-Type: application/x-vorn-test\r\n\r\n";
    const std::string up = MsnWithPayload("MSG 2 N", header + AllByteValues(true) + AllByteValues(false));
    const std::string down = MsnWithPayload("MSG Hotmail Hotmail", header + AllByteValues(false));
    std::mutex mutex;
    std::vector<std::string> received;
    ScriptedServer server([&](int fd) {
        std::string ver = RecvLine(fd);
        SendAll(fd, ver);
        std::string msg = RecvMsnWithPayload(fd);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = {ver, msg};
        }
        SendAll(fd, down);
        PeerCloses(fd, 3000);
    });
    unsigned short port = 0;
    auto make = [&] {
        port = FreePort();
        return MakeConfig({{port, nullptr}}, "127.0.0.1:" + std::to_string(server.port));
    };
    ASSERT_TRUE(StartServing(make, 1)) << vorn.Output();

    int client = ConnectFd(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "VER 1 MSNP8 CVR0\r\n"));
    EXPECT_EQ("VER 1 MSNP8 CVR0\r\n", RecvLine(client));
    ASSERT_TRUE(SendAll(client, up));
    EXPECT_EQ(down, RecvMsnWithPayload(client));
    ::close(client);
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> lock(mutex); return !received.empty(); }, 3000));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ("VER 1 MSNP8 CVR0\r\n", received[0]);
    EXPECT_EQ(up, received[1]);
}

TEST_F(VornProgramTest, Socks4ServiceAnswersAndRelaysToTheNamedServer)
{
    ScriptedServer server([](int fd) {
        std::string line = RecvLine(fd);
        SendAll(fd, line);
        PeerCloses(fd, 3000);
    });
    unsigned short port = 0;
    auto make = [&] {
        port = FreePort();
        // The configured server is never used in SOCKS 4 mode.
        return MakeConfig({{port, "SOCKS4"}}, "127.0.0.1:1");
    };
    ASSERT_TRUE(StartServing(make, 1)) << vorn.Output();

    std::string portBytes;
    portBytes += static_cast<char>(server.port >> 8);
    portBytes += static_cast<char>(server.port & 0xFF);
    struct Case
    {
        const char* name;
        std::string request;
        bool granted;
    };
    const Case cases[] = {
        {"address", std::string("\x04\x01", 2) + portBytes + std::string("\x7F\x00\x00\x01", 4) + std::string("me\0", 3), true},
        {"host name", std::string("\x04\x01", 2) + portBytes + std::string("\x00\x00\x00\x01", 4) + std::string("me\0", 3) + std::string("127.0.0.1\0", 10), true},
        {"version 5", std::string("\x05\x01", 2) + portBytes + std::string("\x7F\x00\x00\x01", 4) + std::string("\0", 1), false},
        {"bind command", std::string("\x04\x02", 2) + portBytes + std::string("\x7F\x00\x00\x01", 4) + std::string("\0", 1), false},
    };
    int served = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int fd = ConnectFd(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request));
        if (c.granted)
        {
            std::string reply = RecvExactly(fd, 8);
            // The request's first 8 bytes with the command replaced by 90.
            std::string expected = c.request.substr(0, 8);
            expected[1] = 90;
            EXPECT_EQ(expected, reply);
            ASSERT_TRUE(SendAll(fd, "VER 1 MSNP8 CVR0\r\n"));
            EXPECT_EQ("VER 1 MSNP8 CVR0\r\n", RecvLine(fd));
            ++served;
        }
        else
        {
            EXPECT_TRUE(PeerCloses(fd, 2000));
        }
        ::close(fd);
        EXPECT_EQ(served, server.Accepted());
    }
    ExpectOrderlyStop(2000);
}

// ---------------------------------------------------------------------------
// Resources

// A low soft limit of descriptors, as a shell often gives, must not cap the
// number of sessions while the hard limit allows more.
TEST_F(VornProgramTest, ManyConcurrentSessionsDespiteALowSoftDescriptorLimit)
{
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const int sessions = 60;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(4 * sessions + 64))
        GTEST_SKIP() << "hard descriptor limit too low";
    vorn.descriptorSoftLimit = 64;
    EchoServer server;
    unsigned short port = 0;
    auto make = [&] {
        port = FreePort();
        return MakeConfig({{port, nullptr}}, "127.0.0.1:" + std::to_string(server.port));
    };
    ASSERT_TRUE(StartServing(make, 1)) << vorn.Output();

    std::vector<int> clients;
    int relayed = 0;
    for (int i = 0; i < sessions; ++i)
    {
        int fd = ConnectFd(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        std::string line = "PNG " + std::to_string(i) + "\r\n";
        relayed += SendAll(fd, line) && RecvLine(fd) == line;
    }
    EXPECT_EQ(sessions, relayed);
    EXPECT_EQ(sessions, server.Open());
    for (int fd : clients)
        ::close(fd);
    ExpectOrderlyStop(2000);
}

// Every session's thread is joined and its memory given back: after thousands
// of short sessions the program is back to one thread per listener plus the
// main thread, and its address space stays where it was after the first few
// hundred (a thread that is never joined keeps megabytes of stack mapped).
TEST_F(VornProgramTest, ManyShortSessionsLeaveNoThreadOrMemoryBehind)
{
    EchoServer server;
    unsigned short direct = 0, socks = 0;
    ASSERT_TRUE(StartDirectAndSocks(server.port, direct, socks)) << vorn.Output();
    const long listenersPlusMain = 3;
    ASSERT_TRUE(WaitFor([&] { return vorn.StatusField("Threads") == listenersPlusMain; }, 2000))
        << vorn.StatusField("Threads");

    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i)
        {
            int fd = ConnectFd(direct);
            if (fd < 0)
                return false;
            bool ok = SendAll(fd, "PNG\r\n") && RecvLine(fd) == "PNG\r\n";
            ::close(fd);
            if (!ok)
                return false;
        }
        return true;
    };
    auto settled = [&] {
        bool ended = WaitFor(
            [&] { return vorn.StatusField("Threads") == listenersPlusMain && server.Open() == 0; }, 3000);
        // The listener deletes ended sessions on its next pass without a
        // waiting client.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ended;
    };

    ASSERT_TRUE(cycles(500));
    ASSERT_TRUE(settled()) << "threads: " << vorn.StatusField("Threads");
    long vmBefore = vorn.StatusField("VmSize");
    long rssBefore = vorn.StatusField("VmRSS");

    long vmPeak = 0;
    for (int round = 0; round < 5; ++round)
    {
        ASSERT_TRUE(cycles(500)) << "round " << round;
        vmPeak = std::max(vmPeak, vorn.StatusField("VmSize"));
    }
    ASSERT_TRUE(settled()) << "threads: " << vorn.StatusField("Threads");
    long vmAfter = vorn.StatusField("VmSize");
    long rssAfter = vorn.StatusField("VmRSS");
    EXPECT_EQ(3000, server.Accepted());
    // Sessions end one by one, so only a handful live at once. The address
    // space may still gain a malloc arena (64 MB reserved, hardly touched)
    // when a new thread happens to need one; stacks that are never given back
    // would be 8 MB for each of the 2,500 sessions.
    const long arena = 64 * 1024;
    EXPECT_LT(vmAfter - vmBefore, 4 * arena) << "kB before " << vmBefore << ", after " << vmAfter;
    EXPECT_LT(vmPeak - vmBefore, 4 * arena) << "kB before " << vmBefore << ", peak " << vmPeak;
    // What a session leaves in the heap shows in the resident set (not under
    // AddressSanitizer, which holds freed memory back on purpose).
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "kB before " << rssBefore << ", after " << rssAfter;
#else
    (void)rssBefore;
    (void)rssAfter;
#endif
    ExpectOrderlyStop(2000);
}

}  // namespace
