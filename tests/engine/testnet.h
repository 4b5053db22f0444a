// Test doubles for the engine: a small line-based message format, a session
// and a listener built on it, and helpers for loopback sockets, socket pairs,
// temporary configurations and waiting for a condition.
//
// The line format (one message per line, "\n"-terminated):
//   "MSG <peer>\t<headers>\t<text>"  a text message; headers and text escape
//                                     backslash, CR, LF and tab as \\ \r \n \t
//   "LOCAL <user>"                    names the local user (server side)
//   "LEAVE <user>"                    the peer left
//   "BYE"                             ends the session
//   "REDIR <host:port>"               a server redirect
//   anything else                     relayed as it is
#ifndef VORN_TESTS_ENGINE_TESTNET_H
#define VORN_TESTS_ENGINE_TESTNET_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/mainconnection.h"
#include "engine/message.h"
#include "engine/sessionconnection.h"
#include "tools/config.h"
#include "tools/log.h"
#include "tools/socket.h"
#include "tools/timeout.h"
#include "vornproc.h"

namespace testnet {

inline std::string Escape(const std::string& in)
{
    std::string out;
    for (char c : in)
    {
        switch (c)
        {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string Unescape(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] != '\\' || i + 1 == in.size())
        {
            out += in[i];
            continue;
        }
        char c = in[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// A line message. Counts its deletions and header strips process-wide so that
// tests can tell whether the relay deleted or touched a message.
class LineMessage : public seAbstractMessage
{
public:
    static std::atomic<int>& Deletions()
    {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<int>& Strips()
    {
        static std::atomic<int> count{0};
        return count;
    }

    LineMessage() = default;
    explicit LineMessage(const std::string& line) { Parse(line); }
    ~LineMessage() override { ++Deletions(); }

    static LineMessage* Text(const std::string& peer, const std::string& headers, const std::string& text)
    {
        LineMessage* m = new LineMessage;
        m->kind = "MSG";
        m->user = peer;
        m->headers = headers;
        m->text = text;
        return m;
    }

    bool Read(stSocket* socket, bool) override
    {
        std::string line;
        if (socket == nullptr || !ReadLine(*socket, line) || line.empty() || line.back() != '\n')
            return false;
        Parse(line);
        return true;
    }

    bool Write(stSocket* socket, bool) override
    {
        if (socket == nullptr)
            return false;
        std::string line = Serialize() + "\n";
        socket->SetFlags(ST_SOCKET_WAITALL);
        socket->Write(line.data(), line.size());
        return !socket->Error() && socket->LastCount() == line.size();
    }

    void Dump() override { LOG_MSG(LOG_MESSAGE_HEADER, "%s\n", Serialize().c_str()); }
    bool IsSessionEnd() override { return kind == "BYE"; }
    bool IsTextMessage() override { return kind == "MSG"; }
    bool IsPeerLeaving() override { return kind == "LEAVE"; }
    bool IsServerRedirect() override { return kind == "REDIR"; }
    void SetRedirectAddress(const std::string& hostPort) override { user = hostPort; }
    std::string GetRedirectAddress() override { return kind == "REDIR" ? user : std::string(); }

    bool GetText(std::string& out) override
    {
        out = text;
        return kind == "MSG";
    }
    bool SetText(const std::string& value) override
    {
        if (value.size() >= maxText)
            return false;
        text = value;
        return true;
    }
    bool GetHeadersAndText(std::string& h, std::string& t) override
    {
        if (kind != "MSG")
            return false;
        h = headers;
        t = text;
        return true;
    }
    bool SetHeadersAndText(const std::string& h, const std::string& t) override
    {
        if (t.size() >= maxText)
            return false;
        headers = h;
        text = t;
        return true;
    }
    void StripControlHeaders() override
    {
        ++Strips();
        headers.clear();
    }
    std::string GetLocalUser() override { return kind == "LOCAL" ? user : std::string(); }
    std::string GetPeerUser() override
    {
        return kind == "MSG" || kind == "LEAVE" ? user : std::string();
    }
    void BuildControlMessage(const std::string&, const std::string& peer, const std::string& controlText,
                             bool) override
    {
        kind = "MSG";
        user = peer;
        headers = controlText;
        text.clear();
    }
    void BuildTextMessage(const std::string&, const std::string& peer, const std::string& value,
                          bool) override
    {
        kind = "MSG";
        user = peer;
        headers.clear();
        text = value;
    }
    void ConvertNicks(seNickConverter*, bool, const std::string&) override { ++convertCalls; }

    std::string Serialize() const
    {
        if (kind == "MSG")
            return "MSG " + user + "\t" + Escape(headers) + "\t" + Escape(text);
        if (kind == "REDIR")
            return "REDIR " + user;
        return raw;
    }

    std::string kind;
    std::string user;
    std::string headers;
    std::string text;
    std::string raw;
    int convertCalls = 0;
    // Texts of this many bytes or more are refused (0: every text).
    size_t maxText = std::string::npos;

private:
    void Parse(std::string line)
    {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        raw = line;
        size_t blank = line.find(' ');
        std::string head = line.substr(0, blank);
        std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (head == "MSG")
        {
            size_t t1 = rest.find('\t');
            size_t t2 = t1 == std::string::npos ? std::string::npos : rest.find('\t', t1 + 1);
            if (t2 == std::string::npos)
                return;  // malformed: stays a raw line
            kind = head;
            user = rest.substr(0, t1);
            headers = Unescape(rest.substr(t1 + 1, t2 - t1 - 1));
            text = Unescape(rest.substr(t2 + 1));
        }
        else if (head == "LOCAL" || head == "LEAVE" || head == "REDIR")
        {
            kind = head;
            user = rest;
        }
        else if (line == "BYE")
            kind = head;
    }
};

// A session of the line format. Hooks can be scripted; without a script the
// crypt hook runs the engine's crypt steps on the session's own conversation.
class Session : public seSessionConnection
{
public:
    using Hook = std::function<RelayFlags(seAbstractMessage*, bool)>;

    Session(seMainConnection* owner, stSocket* client, const std::string& server = std::string())
        : seSessionConnection(owner, client), serverAddress(server)
    {
    }
    ~Session() override { Cleanup(); }

    seAbstractMessage* CreateMessage() override
    {
        if (forceGeneric || IsGenericProxyConnection())
            return new seGenericMessage;
        return new LineMessage;
    }
    std::string GetServerAddress() override { return serverAddress; }
    RelayFlags FilterMessage(seAbstractMessage* m, bool clientToServer) override
    {
        ++filterCalls;
        return filter ? filter(m, clientToServer) : 0;
    }
    RelayFlags CryptMessage(seAbstractMessage* m, bool clientToServer) override
    {
        ++cryptCalls;
        if (crypt)
            return crypt(m, clientToServer);
        return clientToServer ? CryptOutgoingMessage(m) : CryptIncomingMessage(m);
    }
    void OnSessionEnd() override
    {
        ++sessionEndCalls;
        if (onEnd)
            onEnd(this);
    }
    void OnRedirectConnected() override { ++redirectConnectedCalls; }
    void OnIdle() override
    {
        ++idleCalls;
        if (onIdle)
            onIdle(this);
    }
    void OnLoop() override
    {
        if (onLoop)
            onLoop(this);
    }
    void OnBeforeWrite(seAbstractMessage* m, bool clientToServer) override
    {
        if (onBeforeWrite)
            onBeforeWrite(m, clientToServer);
    }
    void OnTextWithheld(seAbstractMessage* m, bool clientToServer) override
    {
        withheld.push_back(std::string(clientToServer ? ">" : "<") +
                           static_cast<LineMessage*>(m)->text);
    }

    // Test access to the session's insides.
    void SetConnectTimeout(int seconds) { connectTimeout = seconds; }
    void SetRedirectWindow(int seconds) { redirectWindowSeconds = seconds; }
    // Gives the session connected sockets without a thread or a connect.
    void AttachSockets(stSocket* client, stSocket* server)
    {
        clientSocket = client;
        serverSocket = server;
        SetRelayModes();
    }
    // Runs the conversation factories as the session start does.
    void MakeConversation()
    {
        sessionData = CreateSessionData();
        parser = CreateParser();
        nickConverter = CreateNickConverter();
    }
    bool IsIdle() const { return idle; }
    bool HasRedirectListener() const { return redirectListener != nullptr; }
    const std::string& GetRedirectTarget() const { return redirectTarget; }

    std::string serverAddress;
    Hook filter;
    Hook crypt;
    // Relay raw chunks whatever the server's port (pass-through sessions).
    bool forceGeneric = false;
    // Runs on the session's thread as it ends.
    std::function<void(Session*)> onEnd;
    // Runs on the session's thread once per pass (its housekeeping).
    std::function<void(Session*)> onLoop;
    // Runs on the session's thread as its idle work.
    std::function<void(Session*)> onIdle;
    // Runs as a message is about to be written (also a control message).
    std::function<void(seAbstractMessage*, bool)> onBeforeWrite;
    std::atomic<int> filterCalls{0};
    std::atomic<int> cryptCalls{0};
    std::atomic<int> sessionEndCalls{0};
    std::atomic<int> redirectConnectedCalls{0};
    std::atomic<int> idleCalls{0};
    // The texts the encryption layer did not forward, as told to the session
    // (">" toward the server), on the session's own thread.
    std::vector<std::string> withheld;
};

// A listener whose sessions are line sessions toward one server. Records how
// often OnSessionEnded ran for each session.
class Listener : public seMainConnection
{
public:
    Listener(const char* bind, int port, const std::string& server, int mode = MODE_DIRECT,
             const char* service = "TEST")
        : seMainConnection(bind, port, service, 0, mode), server(server)
    {
    }

    seSessionConnection* CreateSessionConnection(seMainConnection* owner, stSocket* socket) override
    {
        Session* s = new Session(owner, socket, server);
        s->SetConnectTimeout(connectTimeout);
        if (configure)
            configure(s);
        ++created;
        return s;
    }
    void OnSessionEnded(seSessionConnection* session) override
    {
        std::lock_guard<std::mutex> lock(countMutex);
        ++endedCount[session];
        ++endedTotal;
    }
    void OnIdle() override { ++idleCalls; }

    int EndedTotal()
    {
        std::lock_guard<std::mutex> lock(countMutex);
        return endedTotal;
    }
    // Sessions for which OnSessionEnded ran more than once.
    int EndedTwice()
    {
        std::lock_guard<std::mutex> lock(countMutex);
        int n = 0;
        for (const auto& e : endedCount)
            n += e.second > 1;
        return n;
    }

    std::string server;
    int connectTimeout = 7;
    // Applied to every new session before its thread starts.
    std::function<void(Session*)> configure;
    std::atomic<int> created{0};
    std::atomic<int> idleCalls{0};

private:
    std::mutex countMutex;
    std::map<seSessionConnection*, int> endedCount;
    int endedTotal = 0;
};

// Polls pred every 10 ms until it holds or timeoutMs passed.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A clock the test moves while sessions run on their threads, installed for
// the object's lifetime.
struct FlowClock
{
    FlowClock() { stSetClock(Now); }
    ~FlowClock() { stSetClock(nullptr); }
    void Advance(int seconds) { Time() += seconds; }
    // Moves the clock a second at a time, a tenth of a second apart, until
    // the condition holds (at most the given seconds): for what a session
    // running on its thread does once its time has come.
    bool AdvanceUntil(const std::function<bool()>& done, int seconds = 5)
    {
        for (int i = 0; i < seconds && !done(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Advance(1);
        }
        return WaitUntil(done, 1000);
    }

private:
    static std::atomic<int64_t>& Time()
    {
        static std::atomic<int64_t> now{1000000};
        return now;
    }
    static int64_t Now() { return Time().load(); }
};

// A connected pair of local stream sockets: the engine gets an stSocket, the
// test keeps a plain descriptor.
inline stSocket* SocketPair(int& testFd)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return nullptr;
    testFd = fds[1];
    return new stSocket(fds[0]);
}

// Plain descriptor I/O is shared with the program tests.
inline bool WriteFd(int fd, const std::string& data)
{
    return vorntest::SendAll(fd, data);
}

// Reads until `count` bytes came, the peer closed or timeoutMs passed.
inline std::string ReadFd(int fd, size_t count, int timeoutMs = 2000)
{
    return vorntest::RecvExactly(fd, count, timeoutMs);
}

// Reads one "\n"-terminated line (with its "\n"); "" on timeout or close.
inline std::string ReadLineFd(int fd, int timeoutMs = 2000)
{
    std::string out;
    while (out.empty() || out.back() != '\n')
    {
        std::string c = ReadFd(fd, 1, timeoutMs);
        if (c.empty())
            return std::string();
        out += c;
    }
    return out;
}

// True when nothing arrives on fd within timeoutMs (and it was not closed).
inline bool Silent(int fd, int timeoutMs = 150)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

// True when the peer of fd has closed (a read sees the end) within timeoutMs.
inline bool PeerClosed(int fd, int timeoutMs = 2000)
{
    return vorntest::PeerCloses(fd, timeoutMs);
}

inline std::string ReadFile(const std::string& path)
{
    return vorntest::ReadWholeFile(path);
}

// Loads a configuration from the given XML text and installs it as g_config
// for the scope's lifetime; `logFile` receives every log level.
class ScopedConfig
{
public:
    explicit ScopedConfig(const std::string& body = std::string())
        : ScopedConfig("<messages></messages>" + body, true)
    {
    }
    ~ScopedConfig()
    {
        g_config = previous;
        delete config;
        std::remove(logPath.c_str());
        std::remove(confPath.c_str());
        ::rmdir(dirPath.c_str());
    }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    std::string Log() const { return ReadFile(logPath); }

    bool loaded = false;
    std::string dirPath;
    std::string confPath;
    std::string logPath;

protected:
    // content: every element after the logs; trafficDumps: the levels of
    // the traffic dumps go to the log file too.
    ScopedConfig(const std::string& content, bool trafficDumps)
    {
        char dir[] = "/tmp/vorn-engine-test-XXXXXX";
        dirPath = mkdtemp(dir) ? dir : "/tmp";
        confPath = dirPath + "/vorn.conf";
        logPath = dirPath + "/log.txt";
        std::string target = "<file>" + logPath + "</file>";
        std::ofstream out(confPath);
        out << "<vorn-config><logs>"
            << "<info>" << target << "</info><error>" << target << "</error>"
            << "<debug>" << target << "</debug>";
        if (trafficDumps)
            out << "<message_header>" << target << "</message_header>"
                << "<message_data>" << target << "</message_data>";
        out << "</logs>" << content << "</vorn-config>\n";
        out.close();
        previous = g_config;
        config = new stVornConfig;
        loaded = config->Load(confPath.c_str());
        g_config = config;
    }

private:
    stVornConfig* previous = nullptr;
    stVornConfig* config = nullptr;
};

}  // namespace testnet

#endif
