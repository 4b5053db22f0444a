// Support for tests that run the built server program as a child process:
// temporary directories and configurations, free loopback ports, plain
// loopback sockets, a child process whose output goes to a file, and small
// scripted servers.
#ifndef VORN_TESTS_VORNPROC_H
#define VORN_TESTS_VORNPROC_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorntest {

using Clock = std::chrono::steady_clock;

inline int MillisecondsLeft(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A directory under /tmp that is removed with the files written through it.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/vorn-program-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~TempDir()
    {
        for (const std::string& f : files)
            std::remove(f.c_str());
        ::rmdir(path.c_str());
    }
    std::string Write(const std::string& name, const std::string& body)
    {
        std::string full = path + "/" + name;
        std::ofstream out(full, std::ios::binary);
        out << body;
        files.push_back(full);
        return full;
    }
    // A file that will be created by somebody else (the child's output).
    std::string Track(const std::string& name)
    {
        files.push_back(path + "/" + name);
        return files.back();
    }

    std::string path;

private:
    std::vector<std::string> files;
};

// One "service" element of a configuration.
struct ServiceEntry
{
    unsigned short port;
    const char* mode;  // null: no mode element (direct)
};

// A configuration whose info and error logs go to the console, with the
// given MSN services and server, and `extra` appended inside the root.
inline std::string MakeConfig(const std::vector<ServiceEntry>& msn, const std::string& msnServer,
                              const std::string& extra = std::string())
{
    std::ostringstream c;
    c << "<?xml version=\"1.0\"?>\n<vorn-config>\n";
    if (!msn.empty() || !msnServer.empty())
    {
        c << "<msn><services>\n";
        for (const ServiceEntry& s : msn)
        {
            c << "<service>";
            if (s.mode != nullptr)
                c << "<mode>" << s.mode << "</mode>";
            c << "<bind>127.0.0.1</bind><port>" << s.port << "</port></service>\n";
        }
        c << "</services><parameters><server>" << msnServer << "</server></parameters></msn>\n";
    }
    c << extra
      << "<logs><info><console/></info><error><console/></error></logs>\n"
      << "<messages></messages>\n</vorn-config>\n";
    return c.str();
}

// A loopback port that was free a moment ago (bound with port 0, then closed).
inline unsigned short FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// A listening loopback socket on the given port (0: any); the bound port
// goes to *bound. -1 on failure.
inline int ListenFd(unsigned short port, unsigned short* bound, int backlog = SOMAXCONN)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
    {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound != nullptr)
        *bound = ntohs(a.sin_port);
    return fd;
}

// A blocking loopback connection; -1 on failure.
inline int ConnectFd(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `count` bytes came, the peer closed or timeoutMs passed.
inline std::string RecvExactly(int fd, size_t count, int timeoutMs = 3000)
{
    std::string out;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MillisecondsLeft(end)) <= 0)
            break;
        char buf[8192];
        size_t want = std::min(sizeof buf, count - out.size());
        ssize_t n = ::recv(fd, buf, want, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads one line ending in "\r\n" (returned with it); "" on timeout or close.
inline std::string RecvLine(int fd, int timeoutMs = 3000)
{
    std::string out;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
    {
        std::string c = RecvExactly(fd, 1, MillisecondsLeft(end));
        if (c.empty())
            return std::string();
        out += c;
    }
    return out;
}

// True when the peer of fd closes (a read sees the end or a reset) within
// timeoutMs; bytes that arrive meanwhile are dropped.
inline bool PeerCloses(int fd, int timeoutMs = 3000)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MillisecondsLeft(end)) <= 0)
            return false;
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

// Polls pred every 10 ms until it holds or timeoutMs passed.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred())
    {
        if (Clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The server program run as a child, its standard output and error going to
// a file. A child still running when the object goes is killed and reaped.
class VornProcess
{
public:
    VornProcess() = default;
    VornProcess(const VornProcess&) = delete;
    VornProcess& operator=(const VornProcess&) = delete;
    ~VornProcess() { Kill(); }

    // Runs `binary args...` in directory `cwd`; output to `outputPath`.
    bool Start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
               const std::string& outputPath)
    {
        output = outputPath;
        std::vector<std::string> argvText;
        argvText.push_back(binary);
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0)
        {
            // Only async-signal-safe calls between fork and exec: the test
            // process has threads.
            int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0)
                ::dup2(in, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (descriptorSoftLimit > 0)
            {
                rlimit limit;
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = static_cast<rlim_t>(descriptorSoftLimit);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        started = Clock::now();
        return true;
    }

    // Waits up to timeoutMs for the child to exit; true with its status
    // (exit code, or 128 + signal) in *status.
    bool WaitExit(int timeoutMs, int* status)
    {
        if (pid <= 0)
        {
            *status = lastStatus;
            return exited;
        }
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            int raw = 0;
            pid_t r = ::waitpid(pid, &raw, WNOHANG);
            if (r == pid)
            {
                lastStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                exited = true;
                pid = -1;
                *status = lastStatus;
                return true;
            }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Signal(int sig)
    {
        if (pid > 0)
            ::kill(pid, sig);
    }

    void Kill()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string Output() const { return ReadWholeFile(output); }

    bool WaitForOutput(const std::string& text, int timeoutMs, size_t times = 1)
    {
        return WaitFor([&] { return CountOf(Output(), text) >= times; }, timeoutMs);
    }

    // A field of /proc/<pid>/status ("Threads", "VmSize", "VmRSS"), as its
    // number (kB for memory); -1 when unknown.
    long StatusField(const std::string& name) const
    {
        if (pid <= 0)
            return -1;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
        {
            if (line.compare(0, name.size() + 1, name + ":") == 0)
                return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
        return -1;
    }

    pid_t Pid() const { return pid; }

    // When positive, the child starts with this soft limit of descriptors.
    long descriptorSoftLimit = 0;
    Clock::time_point StartedAt() const { return started; }

private:
    pid_t pid = -1;
    std::string output;
    bool exited = false;
    int lastStatus = -1;
    Clock::time_point started;
};

// A loopback server that runs `handler` on its own thread for every
// connection it accepts; the handler owns the descriptor and closes it.
// Stopping shuts the open connections down so that blocked handlers return.
class ScriptedServer
{
public:
    using Handler = std::function<void(int fd)>;

    explicit ScriptedServer(Handler h) : handler(std::move(h))
    {
        listenFd = ListenFd(0, &port);
        if (listenFd >= 0 && ::pipe2(wake, O_CLOEXEC) == 0)
            acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~ScriptedServer() { Stop(); }

    void Stop()
    {
        if (acceptor.joinable())
        {
            stopping = true;
            char c = 0;
            (void)!::write(wake[1], &c, 1);
            acceptor.join();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : handlers)
            t.join();
        handlers.clear();
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        for (int& fd : wake)
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    int Accepted() const { return accepted; }

    unsigned short port = 0;

private:
    void AcceptLoop()
    {
        while (!stopping)
        {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted;
            {
                std::lock_guard<std::mutex> lock(mutex);
                open.push_back(fd);
            }
            handlers.emplace_back([this, fd] {
                handler(fd);
                std::lock_guard<std::mutex> lock(mutex);
                for (auto it = open.begin(); it != open.end(); ++it)
                {
                    if (*it == fd)
                    {
                        open.erase(it);
                        break;
                    }
                }
                ::close(fd);
            });
        }
    }

    Handler handler;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptor;
    std::vector<std::thread> handlers;
    std::mutex mutex;
    std::vector<int> open;
};

// A loopback server on one thread that echoes every byte back on the
// connection it came from; for many short or idle connections.
class EchoServer
{
public:
    EchoServer()
    {
        listenFd = ListenFd(0, &port);
        if (listenFd >= 0 && ::pipe2(wake, O_CLOEXEC) == 0)
            worker = std::thread([this] { Loop(); });
    }
    ~EchoServer() { Stop(); }

    void Stop()
    {
        if (worker.joinable())
        {
            char c = 0;
            (void)!::write(wake[1], &c, 1);
            worker.join();
        }
        for (int* fd : {&listenFd, &wake[0], &wake[1]})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    int Accepted() const { return accepted; }
    int Open() const { return openCount; }

    unsigned short port = 0;

private:
    void Loop()
    {
        std::vector<int> conns;
        for (;;)
        {
            std::vector<pollfd> p;
            p.push_back({wake[0], POLLIN, 0});
            p.push_back({listenFd, POLLIN, 0});
            for (int fd : conns)
                p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0)
                continue;
            if (p[0].revents & POLLIN)
                break;
            std::vector<int> keep;
            for (size_t i = 2; i < p.size(); ++i)
            {
                int fd = p[i].fd;
                if (p[i].revents == 0)
                {
                    keep.push_back(fd);
                    continue;
                }
                char buf[16384];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0 || !SendAll(fd, std::string(buf, static_cast<size_t>(n))))
                    ::close(fd);
                else
                    keep.push_back(fd);
            }
            conns.swap(keep);
            if (p[1].revents & POLLIN)
            {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                {
                    ++accepted;
                    conns.push_back(fd);
                }
            }
            openCount = static_cast<int>(conns.size());
        }
        for (int fd : conns)
            ::close(fd);
        openCount = 0;
    }

    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::atomic<int> accepted{0};
    std::atomic<int> openCount{0};
    std::thread worker;
};

}  // namespace vorntest

#endif
