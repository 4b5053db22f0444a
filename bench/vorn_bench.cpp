// Relay benchmark: vorn next to socat as a plain TCP relay, on loopback.
//
// Both relays forward to the same sink on port 443, the port for which vorn
// passes a connection through unchanged (raw chunks, no protocol parsing).
// Measured for each relay, one after the other, in one run:
//   1. bulk throughput of one connection,
//   2. round-trip latency of small messages (p50, p99),
//   3. many concurrent sessions: how many were relayed, the relay's resident
//      memory, and its CPU while they sit idle.
// Then each figure is printed with the ratio vorn/socat.
//
// The sink speaks a two-mode protocol chosen by the first byte of a
// connection: 'B' + 8-byte big-endian length = discard that many bytes then
// answer "K"; 'E' = echo every byte back.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Parse fills these settings. sinkPort and messageSize have no flag, so they always keep these
// values.
struct Options
{
    // This is the path of the relay under test. Parse refuses to run while it is empty.
    std::string vorn;
    // Passed to execvp, so a bare name is looked up on PATH.
    std::string socat = "socat";
    std::string sinkHost = "127.0.0.1";
    unsigned short sinkPort = 443;
    // The bulk size per run in MiB. Bulk shifts it left by 20, so 512 gives 536870912 bytes.
    long bulkMegabytes = 512;
    int bulkRuns = 3;
    // Total round trips per relay, split by Measure over 10 alternating rounds: 20000 gives 2000
    // per round.
    int messages = 20000;
    int messageSize = 64;
    // The number of sessions held open at once for each relay; main sizes the descriptor limit
    // from it.
    int sessions = 4900;
    // The length of the window over which idle CPU ticks are counted.
    int idleSeconds = 10;
};

// Exit status 1 marks a setup or protocol failure. Usage exits with 2 and a missed target gives 3.
[[noreturn]] void Die(const std::string& why)
{
    fprintf(stderr, "vorn_bench: %s\n", why.c_str());
    exit(1);
}

// Dies instead of returning an unusable address, so callers need no error path.
sockaddr_in Address(const std::string& host, unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        Die("bad address " + host);
    return a;
}

// Returns -1 instead of dying, so WaitListening and Sessions can treat a refused connect as "not
// yet" or "limit reached". TCP_NODELAY keeps small latency messages from being held back to be
// coalesced.
int Connect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE. A return of 0, or any
// error other than EINTR, gives false, possibly after part of the data went out.
bool SendAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
        {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, giving up after timeoutMs.
bool RecvAll(int fd, char* data, size_t size, int timeoutMs = 10000)
{
    // One deadline covers the whole read, so bytes arriving in a slow trickle cannot stretch it
    // past timeoutMs.
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0)
    {
        // This is recomputed on each pass, so poll waits only for what is left of the deadline.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error and a spent deadline all give false, as does a closed peer
        // below.
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        ssize_t n = recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Polls every 20 ms by connecting and closing at once. Each probe is a real connection that the
// relay sees, hence the pause main takes after both probes.
bool WaitListening(unsigned short port, int timeoutMs)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end)
    {
        int fd = Connect(port);
        if (fd >= 0)
        {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Binds port 0 so the kernel picks an unused port, reads that port back with getsockname and
// closes the socket.
unsigned short FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// The sink

class Sink
{
public:
    // Binds, listens and starts the worker. If bind or listen fails, error gets the strerror text
    // and no thread is started, so Stop returns at once.
    bool Start(const std::string& host, unsigned short port, std::string& error)
    {
        // Non-blocking, so Loop can call accept4 until EAGAIN without stalling.
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Address(host, port);
        // A backlog of 4096 leaves room for thousands of sessions connecting in a burst.
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 4096) != 0)
        {
            error = strerror(errno);
            close(listenFd);
            return false;
        }
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        // epoll watches the read end of the pipe so Stop can wake epoll_wait, which otherwise
        // waits with no timeout.
        if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
            Die("pipe");
        wakeFd = wakePipe[0];
        Add(listenFd);
        Add(wakeFd);
        worker = std::thread([this] { Loop(); });
        return true;
    }

    // Returns at once when Start never launched the worker. Otherwise the worker is joined before
    // any descriptor it uses is closed.
    void Stop()
    {
        if (!worker.joinable())
            return;
        // stop is set before the wake byte is written, so the loop sees it when epoll_wait
        // returns.
        stop = true;
        char one = 1;
        (void)!write(wakePipe[1], &one, 1);
        worker.join();
        // The descriptors still open here are sessions the clients left open; conns is keyed by
        // descriptor.
        for (auto& c : conns)
            close(c.first);
        conns.clear();
        close(listenFd);
        close(epollFd);
        close(wakePipe[0]);
        close(wakePipe[1]);
    }

private:
    // Parse state for one connection. mode is the first byte, and each later field serves only the
    // mode named in its comment.
    struct Conn
    {
        // Stays 0 until the first byte arrives. Any value other than 'E' or 'B' makes every later
        // byte ignored.
        char mode = 0;
        std::string header;      // 'B': the 8 length bytes as they come
        // Set once header holds all 8 bytes and remaining has been decoded from them.
        bool lengthKnown = false;
        uint64_t remaining = 0;  // 'B': bytes still to discard
        bool done = false;       // 'B': answered; later bytes are ignored
        std::string pending;     // 'E': echo not yet written
    };

    // Level-triggered (no EPOLLET), so a descriptor with unread data keeps being reported until
    // the data is consumed.
    void Add(int fd, uint32_t events = EPOLLIN)
    {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
    }

    // Removes the descriptor from epoll before closing it. Erasing invalidates any Conn reference
    // the caller holds, so the caller must not use it afterwards.
    void Drop(int fd)
    {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
    }

    // Sends until pending is empty, or until send returns 0 or fails, for example with EAGAIN on a
    // full socket buffer. EPOLLOUT is requested only while bytes remain, so a writable socket does
    // not wake the loop for nothing.
    void Flush(int fd, Conn& c)
    {
        while (!c.pending.empty())
        {
            ssize_t n = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            c.pending.erase(0, static_cast<size_t>(n));
        }
        epoll_event e{};
        e.events = c.pending.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
        e.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &e);
    }

    // at walks through data. The first byte of the connection picks the mode, and the rest goes to
    // that mode.
    void OnData(int fd, Conn& c, const char* data, size_t n)
    {
        size_t at = 0;
        if (c.mode == 0 && at < n)
            c.mode = data[at++];
        // In echo mode every byte after the mode byte is queued and sent as soon as the socket
        // takes it.
        if (c.mode == 'E')
        {
            c.pending.append(data + at, n - at);
            Flush(fd, c);
            return;
        }
        if (c.mode != 'B' || c.done)
            return;
        // The length may arrive split over several recv calls, so header collects it one byte at a
        // time across calls.
        while (!c.lengthKnown && at < n)
        {
            c.header += data[at++];
            if (c.header.size() == 8)
            {
                // Folds the bytes big-endian: 00 00 00 00 20 00 00 00 becomes 0x20000000, which is
                // 536870912.
                for (unsigned char b : c.header)
                    c.remaining = (c.remaining << 8) | b;
                c.lengthKnown = true;
            }
        }
        if (!c.lengthKnown)
            return;
        // Bytes past the declared length in the same read are not counted. A declared length of 0
        // leaves take at 0 and sends 'K' straight after the header.
        uint64_t take = std::min<uint64_t>(c.remaining, n - at);
        c.remaining -= take;
        // The single 'K' is queued once; done stops later bytes from adding another.
        if (c.remaining == 0)
        {
            c.done = true;
            c.pending += 'K';
            Flush(fd, c);
        }
    }

    // Runs on the worker thread until Stop. The 256 KiB buffer is reused for every read, and each
    // ready connection gets one recv per wake; the rest waits for later wakes.
    void Loop()
    {
        std::vector<epoll_event> events(256);
        std::vector<char> buf(1 << 18);
        while (!stop)
        {
            int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i)
            {
                int fd = events[i].data.fd;
                // The wake byte is never read; its only job is to let the loop reach the stop
                // check.
                if (fd == wakeFd)
                    continue;
                if (fd == listenFd)
                {
                    // Accepts until accept4 fails, which is EAGAIN once the queue is empty, so one
                    // wake handles a whole burst.
                    for (;;)
                    {
                        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                        if (c < 0)
                            break;
                        int one = 1;
                        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        // A reused descriptor number gets a fresh Conn, so no state from an
                        // earlier connection is left.
                        conns[c] = Conn();
                        Add(c);
                    }
                    continue;
                }
                auto it = conns.find(fd);
                if (it == conns.end())
                    continue;
                // Pending echo is flushed before reading, so output keeps up with input.
                if (events[i].events & EPOLLOUT)
                    Flush(fd, it->second);
                // HUP and ERR also go through recv, so a closed or broken connection shows up as 0
                // or an error and is dropped.
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                {
                    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                    // EAGAIN and EINTR leave the connection as it is until the next wake.
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                        Drop(fd);
                    else if (r > 0)
                        OnData(fd, it->second, buf.data(), static_cast<size_t>(r));
                }
            }
        }
    }

    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    int wakePipe[2] = {-1, -1};
    // Stop writes it on the caller's thread and Loop reads it on the worker, hence the atomic.
    std::atomic<bool> stop{false};
    std::thread worker;
    // Only the worker thread touches it while running, and Stop touches it only after join.
    std::map<int, Conn> conns;
};

// ---------------------------------------------------------------------------
// Relay processes

struct Relay
{
    // Labels the column in the printed table and in the progress lines.
    std::string name;
    // -1 when no process is running; StopRelay sets it back after reaping.
    pid_t pid = -1;
    unsigned short port = 0;
};

// Copies args because execvp takes mutable char*. The child sends stdout and stderr to outputPath,
// or leaves them as they were if the file cannot be opened, and exits with 127 when execvp fails.
// A failed fork returns -1, which StopRelay skips.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outputPath)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
        {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Resident set (kB) and CPU ticks of a process and all its children (socat
// forks one child per connection).
std::vector<pid_t> Family(pid_t root)
{
    // root comes first. The rest are found by scanning every numeric /proc entry, and only direct
    // children (parent pid equal to root) are added.
    std::vector<pid_t> pids{root};
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return pids;
    while (dirent* e = readdir(d))
    {
        // Non-numeric entries such as "self" give 0 from atoi and are skipped.
        pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        // The command name in parentheses may itself contain spaces or ')', so parsing starts
        // after the last ')'. The +2 skips ") ", leaving the state field first.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        // Reads the state and then the parent pid, fields 3 and 4 of the stat line.
        rest >> state >> ppid;
        if (ppid == root)
            pids.push_back(p);
    }
    closedir(d);
    return pids;
}

// Returns the number after "field:" in /proc/pid/status, so "VmRSS:\t 1234 kB" gives 1234. The
// result is 0 when the process or the field is gone. It is also used for "Threads", which is a
// plain count.
long StatusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0 && line[len] == ':')
            return strtol(line.c_str() + len + 1, nullptr, 10);
    return 0;
}

// Returns utime plus stime, fields 14 and 15 of /proc/pid/stat, in clock ticks; 0 when the process
// is gone.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the text after ')' begins with the state field.
    for (int i = 3; i <= 15 && rest >> field; ++i)
    {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

// Sums over the processes found at call time, so socat's per-connection children count toward its
// total.
long FamilyRssKb(pid_t root)
{
    long total = 0;
    for (pid_t p : Family(root))
        total += StatusKb(p, "VmRSS");
    return total;
}

// Takes a fixed pid list, so the samples before and after cover the same processes.
long FamilyCpuTicks(const std::vector<pid_t>& pids)
{
    long total = 0;
    for (pid_t p : pids)
        total += CpuTicks(p);
    return total;
}

// Sends SIGTERM first, then checks up to 300 times, 10 ms apart (3 s), whether the process has
// exited. A relay still running after that gets SIGKILL and a blocking wait.
void StopRelay(Relay& r)
{
    if (r.pid <= 0)
        return;
    kill(r.pid, SIGTERM);
    for (int i = 0; i < 300; ++i)
    {
        if (waitpid(r.pid, nullptr, WNOHANG) == r.pid)
        {
            r.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
    r.pid = -1;
}

// ---------------------------------------------------------------------------
// Measurements

struct Figures
{
    // The best of the bulk runs, in MiB per second.
    double throughputMBs = 0;
    double p50us = 0;
    double p99us = 0;
    // Sessions that echoed correctly both at setup and after the idle window.
    int relayed = 0;
    long rssKb = 0;
    // Percent of one core, so 100 means one core fully busy.
    double idleCpuPercent = 0;
};

// Sends a 'B' header with the byte count, streams that many bytes in 64 KiB chunks and waits up to
// 120 s for the sink's 'K'. The clock runs from header to acknowledgement, so the figure includes
// draining through the relay.
double Bulk(unsigned short port, long megabytes)
{
    int fd = Connect(port);
    if (fd < 0)
        Die("bulk: cannot connect");
    uint64_t total = static_cast<uint64_t>(megabytes) << 20;
    char header[9] = {'B'};
    // Most significant byte first: for 512 MB the bytes after 'B' are 00 00 00 00 20 00 00 00.
    for (int i = 0; i < 8; ++i)
        header[1 + i] = static_cast<char>(total >> (56 - 8 * i));
    std::vector<char> chunk(1 << 16);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 131);
    Clock::time_point start = Clock::now();
    if (!SendAll(fd, header, sizeof header))
        Die("bulk: send failed");
    // The last chunk is cut to what is left, so exactly total bytes follow the header.
    for (uint64_t sent = 0; sent < total; sent += chunk.size())
        if (!SendAll(fd, chunk.data(), std::min<uint64_t>(chunk.size(), total - sent)))
            Die("bulk: send failed");
    char k = 0;
    if (!RecvAll(fd, &k, 1, 120000) || k != 'K')
        Die("bulk: no acknowledgement");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    // For example, 536870912 bytes in 0.5 s give 1024 MB/s.
    return static_cast<double>(total) / (1 << 20) / seconds;
}

// Round trips of `size`-byte messages on one connection; the samples (us)
// are appended.
void Latency(unsigned short port, int messages, int size, std::vector<double>& samples)
{
    // The 'E' sent first puts the sink's side of the connection into echo mode.
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, "E", 1))
        Die("latency: cannot connect");
    std::string out(static_cast<size_t>(size), 'x');
    std::string in(static_cast<size_t>(size), '\0');
    // The first 200 round trips of each call are left out of the samples, to keep connection
    // start-up costs out of them.
    const int warmup = 200;
    for (int i = 0; i < warmup + messages; ++i)
    {
        // Changing the first byte on each pass makes a stale or mixed-up echo fail the comparison.
        out[0] = static_cast<char>(i);
        Clock::time_point t = Clock::now();
        if (!SendAll(fd, out.data(), out.size()) || !RecvAll(fd, &in[0], in.size()))
            Die("latency: echo lost");
        if (in != out)
            Die("latency: echo changed");
        if (i >= warmup)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    close(fd);
}

// Takes samples by value, so sorting leaves the caller's vector alone. It uses the nearest rank
// without interpolation: 20000 samples give index 10000 for p50 and 19800 for p99.
double Percentile(std::vector<double> samples, int percent)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * static_cast<size_t>(percent) / 100];
}

// Opens up to o.sessions echo connections, stopping at the first refused connect. It then waits,
// measures memory and idle CPU, and finally checks that each connection still echoes.
void Sessions(const Relay& relay, const Options& o, Figures& f)
{
    std::vector<int> fds;
    int relayed = 0;
    for (int i = 0; i < o.sessions; ++i)
    {
        int fd = Connect(relay.port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        std::string hello = "E" + std::to_string(i) + "\n";
        // "E7\n" puts the sink in echo mode with the 'E' and expects "7\n" back, which is one byte
        // shorter.
        std::string back(hello.size() - 1, '\0');
        if (SendAll(fd, hello.data(), hello.size()) && RecvAll(fd, &back[0], back.size())
            && back == hello.substr(1))
            ++relayed;
    }
    f.relayed = relayed;
    // Let start-up work finish before measuring the idle cost.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Memory is read once, after the pause, while every session is still open.
    f.rssKb = FamilyRssKb(relay.pid);
    // The pid list is taken once, so the CPU readings before and after cover the same processes.
    std::vector<pid_t> family = Family(relay.pid);
    long before = FamilyCpuTicks(family);
    Clock::time_point t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    long ticks = FamilyCpuTicks(family) - before;
    double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    // The tick rate comes from sysconf. For example, 50 ticks at 100 per second over 10 s give 5
    // %.
    f.idleCpuPercent = 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    // Every session must still be alive after the idle period.
    int alive = 0;
    // Each connection is already in echo mode, so "z\n" must come back unchanged.
    for (int fd : fds)
    {
        char back[2] = {0, 0};
        if (SendAll(fd, "z\n", 2) && RecvAll(fd, back, 2) && back[0] == 'z')
            ++alive;
    }
    // Keeps the smaller of the two counts.
    f.relayed = std::min(f.relayed, alive);
    for (int fd : fds)
        close(fd);
}

// The machine may be shared: the relays take turns in every measurement
// (bulk runs and latency rounds alternate), so that a busy moment does not
// fall on one of them only.
void Measure(Relay* relays[2], const Options& o, Figures f[2])
{
    // Bulk keeps the best of its runs, so a run slowed by other load does not lower the figure.
    printf("bulk throughput: %d runs of %ld MB each, alternating...\n", o.bulkRuns, o.bulkMegabytes);
    fflush(stdout);
    for (int run = 0; run < o.bulkRuns; ++run)
        for (int r = 0; r < 2; ++r)
            f[r].throughputMBs = std::max(f[r].throughputMBs, Bulk(relays[r]->port, o.bulkMegabytes));

    // The latency samples from all rounds are pooled per relay before the percentiles are taken.
    const int rounds = 10;
    printf("latency: %d round trips of %d bytes each, in %d alternating rounds...\n", o.messages, o.messageSize,
           rounds);
    fflush(stdout);
    std::vector<double> samples[2];
    for (int round = 0; round < rounds; ++round)
        for (int r = 0; r < 2; ++r)
            Latency(relays[r]->port, std::max(1, o.messages / rounds), o.messageSize, samples[r]);
    for (int r = 0; r < 2; ++r)
    {
        f[r].p50us = Percentile(samples[r], 50);
        f[r].p99us = Percentile(samples[r], 99);
    }

    // Sessions runs one relay at a time, unlike the alternating steps above, because each run
    // holds thousands of connections through the idle window.
    for (int r = 0; r < 2; ++r)
    {
        printf("[%s] %d concurrent sessions, %d s idle...\n", relays[r]->name.c_str(), o.sessions,
               o.idleSeconds);
        fflush(stdout);
        Sessions(*relays[r], o, f[r]);
    }
}

// Exit status 2 marks bad arguments.
void Usage()
{
    fprintf(stderr,
            "usage: vorn_bench --vorn PATH [--socat PATH] [--sink HOST] [--mb N] [--runs N]\n"
            "                  [--messages N] [--sessions N] [--idle SECONDS]\n"
            "Binds a sink on HOST:443 (default 127.0.0.1): needs root or\n"
            "CAP_NET_BIND_SERVICE.\n");
    exit(2);
}

// Every flag takes a value. A flag last on the line, an unknown flag, a missing --vorn or a count
// that is not positive ends in Usage. atoi and atol give 0 for text that is not a number, so the
// final check also catches that for every numeric flag.
Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (i + 1 >= argc)
            Usage();
        std::string v = argv[++i];
        if (a == "--vorn")
            o.vorn = v;
        else if (a == "--socat")
            o.socat = v;
        else if (a == "--sink")
            o.sinkHost = v;
        else if (a == "--mb")
            o.bulkMegabytes = atol(v.c_str());
        else if (a == "--runs")
            o.bulkRuns = atoi(v.c_str());
        else if (a == "--messages")
            o.messages = atoi(v.c_str());
        else if (a == "--sessions")
            o.sessions = atoi(v.c_str());
        else if (a == "--idle")
            o.idleSeconds = atoi(v.c_str());
        else
            Usage();
    }
    if (o.vorn.empty() || o.bulkMegabytes <= 0 || o.bulkRuns <= 0 || o.messages <= 0 || o.sessions <= 0
        || o.idleSeconds <= 0)
        Usage();
    return o;
}

// Formats a/b with two decimals, or returns "-" when b is not positive, for example when socat's
// idle CPU is 0.
std::string Ratio(double a, double b)
{
    if (b <= 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.2f", a / b);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    // A relay closing a connection mid-send must make the send fail rather than kill the benchmark
    // with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // Two descriptors per session in the relay and two here (client and sink);
    // the relays inherit the limit. Root may raise it beyond the hard limit.
    const rlim_t needed = static_cast<rlim_t>(4 * o.sessions + 64);
    // 4900 sessions need 4*4900+64 = 19664 descriptors, the 64 being a margin.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Sets both the soft and the hard limit to the larger of the current hard limit and needed;
    // raising the hard limit needs privilege.
    rlimit raised{std::max(nofile.rlim_max, needed), std::max(nofile.rlim_max, needed)};
    // If that is refused, the soft limit is raised only up to the existing hard limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    {
        raised = {nofile.rlim_max, nofile.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    // After the fallback, rlim_cur is the old hard limit, and that is what gets checked against
    // needed.
    if (raised.rlim_cur < needed)
        Die("descriptor limit " + std::to_string(raised.rlim_cur) + " too low for " + std::to_string(o.sessions)
            + " sessions (needs " + std::to_string(needed) + "): run as root");

    Sink sink;
    std::string error;
    // The sink starts before the relays, so their first connections to it find it listening.
    if (!sink.Start(o.sinkHost, o.sinkPort, error))
        Die("cannot bind the sink on " + o.sinkHost + ":" + std::to_string(o.sinkPort) + ": " + error
            + " (run as root, or pick a free loopback address with --sink)");

    char dirTemplate[] = "/tmp/vorn-bench-XXXXXX";
    // When mkdtemp fails, the files go straight into /tmp.
    std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    std::string sinkTarget = o.sinkHost + ":" + std::to_string(o.sinkPort);

    // The config binds vorn to loopback on a fresh port, with the sink as its server parameter.
    Relay vorn{"vorn"};
    vorn.port = FreePort();
    {
        std::ofstream conf(dir + "/vorn.conf");
        conf << "<?xml version=\"1.0\"?>\n<vorn-config>\n<msn><services><service><bind>127.0.0.1</bind><port>"
             << vorn.port << "</port></service></services>\n<parameters><server>" << sinkTarget
             << "</server></parameters></msn>\n"
             << "<logs><error><file>" << dir << "/error.log</file></error></logs>\n<messages></messages>\n"
             << "</vorn-config>\n";
    }
    // The config path is vorn's only argument; its stdout and stderr go to vorn.out.
    vorn.pid = Spawn({o.vorn, dir + "/vorn.conf"}, dir + "/vorn.out");
    if (!WaitListening(vorn.port, 5000))
        Die("vorn does not listen; see " + dir);

    Relay socat{"socat"};
    socat.port = FreePort();
    // The fork option makes socat handle each connection in a child process, which is why the
    // measurements sum over its children.
    socat.pid = Spawn({o.socat, "TCP-LISTEN:" + std::to_string(socat.port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                       "TCP:" + sinkTarget},
                      dir + "/socat.out");
    if (!WaitListening(socat.port, 5000))
        Die("socat does not listen; see " + dir);
    // Give the relays the connection the readiness probe made time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Index 0 is vorn and index 1 is socat throughout Measure and the figures.
    Relay* relays[2] = {&vorn, &socat};
    Figures figures[2];
    Measure(relays, o, figures);
    const Figures& fv = figures[0];
    const Figures& fs = figures[1];
    // Read before StopRelay, while the process still exists.
    long vornThreads = StatusKb(vorn.pid, "Threads");

    StopRelay(vorn);
    StopRelay(socat);
    sink.Stop();

    printf("\nRelay benchmark on loopback, sink %s (vorn: pass-through session)\n\n", sinkTarget.c_str());
    printf("%-34s %12s %12s %8s\n", "", "vorn", "socat", "ratio");
    printf("%-34s %12.0f %12.0f %8s\n", "bulk throughput (MB/s)", fv.throughputMBs, fs.throughputMBs,
           Ratio(fv.throughputMBs, fs.throughputMBs).c_str());
    printf("%-34s %12.1f %12.1f %8s\n", "round trip p50 (us)", fv.p50us, fs.p50us, Ratio(fv.p50us, fs.p50us).c_str());
    printf("%-34s %12.1f %12.1f %8s\n", "round trip p99 (us)", fv.p99us, fs.p99us, Ratio(fv.p99us, fs.p99us).c_str());
    std::string sessionsLabel = "sessions relayed (of " + std::to_string(o.sessions) + ")";
    printf("%-34s %12d %12d %8s\n", sessionsLabel.c_str(), fv.relayed, fs.relayed,
           Ratio(fv.relayed, fs.relayed).c_str());
    printf("%-34s %12.1f %12.1f %8s\n", "resident memory, all sessions (MB)", fv.rssKb / 1024.0, fs.rssKb / 1024.0,
           Ratio(fv.rssKb, fs.rssKb).c_str());
    // Divides by o.sessions, not by relayed: 120000 kB over 4900 sessions gives about 24.5 KB.
    const double vornKbPerSession = static_cast<double>(fv.rssKb) / o.sessions;
    printf("%-34s %12.1f %12.1f %8s\n", "resident memory per session (KB)", vornKbPerSession,
           static_cast<double>(fs.rssKb) / o.sessions, Ratio(fv.rssKb, fs.rssKb).c_str());
    printf("%-34s %12.1f %12.1f %8s\n", "idle CPU (% of one core)", fv.idleCpuPercent, fs.idleCpuPercent,
           Ratio(fv.idleCpuPercent, fs.idleCpuPercent).c_str());
    printf("%-34s %12ld\n", "vorn threads after the sessions", vornThreads);

    // Throughput may be at most 10 % below socat's, and each latency at most 10 % above.
    bool throughputOk = fv.throughputMBs >= 0.9 * fs.throughputMBs;
    bool latencyOk = fv.p50us <= 1.1 * fs.p50us && fv.p99us <= 1.1 * fs.p99us;
    // Every requested session must be relayed, not just most of them.
    bool sessionsOk = fv.relayed == o.sessions && fv.idleCpuPercent < 1.0 && vornKbPerSession <= 27.0;
    printf("\nTargets:\n");
    printf("  throughput >= 0.9 x socat                        %s\n", throughputOk ? "met" : "MISSED");
    printf("  p50 and p99 latency <= 1.1 x socat               %s\n", latencyOk ? "met" : "MISSED");
    printf("  %d sessions relayed, idle CPU < 1%% of one core,\n", o.sessions);
    printf("  resident memory <= 27 KB per session              %s\n", sessionsOk ? "met" : "MISSED");

    // Only these named files are removed, and rmdir removes the directory only when it is empty.
    unlink((dir + "/vorn.conf").c_str());
    unlink((dir + "/vorn.out").c_str());
    unlink((dir + "/socat.out").c_str());
    unlink((dir + "/error.log").c_str());
    rmdir(dir.c_str());
    // Returns 0 when all three targets are met and 3 otherwise.
    return throughputOk && latencyOk && sessionsOk ? 0 : 3;
}
