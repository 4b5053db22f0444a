// Test support for conversations: a clock that tests move by hand, the two
// algorithm registries, a configuration with texts and a log file, and two
// line sessions ("alice" and "bob") whose server sides are joined by a small
// network that tests can watch, hold back or tamper with.
#ifndef VORN_TESTS_ENGINE_CONVNET_H
#define VORN_TESTS_ENGINE_CONVNET_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "testnet.h"
#include "tools/config.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/symcipher.h"
#include "tools/timeout.h"

namespace convnet {

// --- Clock ---------------------------------------------------------------------

inline int64_t& FakeTime()
{
    static int64_t now = 1000000;
    return now;
}

inline int64_t FakeNow()
{
    return FakeTime();
}

// Installs the hand-moved clock for the scope's lifetime.
class ScopedClock
{
public:
    ScopedClock() { stSetClock(FakeNow); }
    ~ScopedClock() { stSetClock(nullptr); }
    void Advance(int seconds) { FakeTime() += seconds; }
};

// --- Registries ----------------------------------------------------------------

class ScopedRegistries
{
public:
    ScopedRegistries() : savedAsym(g_asymCipherListManager), savedSym(g_symCipherListManager)
    {
        g_asymCipherListManager = &negotiators;
        g_symCipherListManager = &ciphers;
    }
    ~ScopedRegistries()
    {
        g_asymCipherListManager = savedAsym;
        g_symCipherListManager = savedSym;
    }

    stAsymCipherListManager negotiators;
    stSymCipherListManager ciphers;

private:
    stAsymCipherListManager* savedAsym;
    stSymCipherListManager* savedSym;
};

// --- Negotiation ---------------------------------------------------------------

// A negotiator that does nothing by itself: tests decide its key, its state
// and the events it reports.
class FakeNegotiator : public seAbstractAsymNegotiator
{
public:
    FakeNegotiator(const char* name, int level, int sym, uint64_t num, char keyByte = 'k')
        : seAbstractAsymNegotiator(name, level, sym, "alice", "TEST")
    {
        keyNum = num;
        if (sym != -1)
        {
            std::string key(16, keyByte);
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(key.data());
            encryptor = g_symCipherListManager->CreateCipher(sym, true, bytes, 0);
            decryptor = g_symCipherListManager->CreateCipher(sym, false, bytes, 0);
        }
    }
    void SetState(int value) { state = value; }
    void Event(int event, uint64_t value, const char* text) { SendEvent(event, value, text); }

protected:
    void OnStarted() override {}
    void StartGroup() override {}
    void StartPair() override {}
    void OnStateMessage(const std::string&) override {}
    void OnGroupMessage(const std::string&) override {}
    void OnPairMessage(const std::string&) override {}
    void OnEstablishedMessage(const std::string&) override {}
};

// Files a key of 16 equal bytes in the conversation's key table, as a
// confirmed negotiation would, and makes it the current key.
inline void InstallKey(seSessionData& c, uint64_t keyNum, int symId = 1300, char keyByte = 'k',
                       int level = 2)
{
    FakeNegotiator n("Diffie-Hellman", level, symId, keyNum, keyByte);
    n.SetEventListener(&c);
    seAbstractAsymNegotiator* saved = c.negotiator;
    c.negotiator = &n;
    n.Event(NEGOTIATOR_EVENT_KEY_READY, 0, nullptr);
    n.Event(NEGOTIATOR_EVENT_KEY_NUM, keyNum, nullptr);
    c.negotiator = saved;
}

// --- Configuration -------------------------------------------------------------

// A configuration whose "messages", "prefixes" and global "parameters" hold the
// given XML, with every log level but the traffic dumps appended to one file.
class ScopedConfig : public testnet::ScopedConfig
{
public:
    explicit ScopedConfig(const std::string& messages = std::string(),
                          const std::string& prefixes = std::string(),
                          const std::string& parameters = std::string())
        : testnet::ScopedConfig("<messages>" + messages + "</messages><prefixes>" + prefixes +
                                    "</prefixes><parameters>" + parameters + "</parameters>",
                                false)
    {
    }
    // Lines of the log that contain the given text, in order.
    std::vector<std::string> LogLines(const std::string& containing) const
    {
        std::vector<std::string> lines;
        std::string log = Log();
        size_t start = 0;
        while (start < log.size())
        {
            size_t end = log.find('\n', start);
            end = end == std::string::npos ? log.size() : end + 1;
            std::string line = log.substr(start, end - start);
            if (line.find(containing) != std::string::npos)
                lines.push_back(line);
            start = end;
        }
        return lines;
    }
    void ClearLog() { std::ofstream(logPath, std::ios::trunc).close(); }
};

// --- One side of a conversation ---------------------------------------------------

// A copy of what one line message says.
struct Line
{
    explicit Line(const std::string& text)
    {
        testnet::LineMessage m(text);
        kind = m.kind;
        user = m.user;
        headers = m.headers;
        body = m.text;
        raw = m.raw;
    }
    std::string Serialize() const
    {
        if (kind == "MSG")
            return "MSG " + user + "\t" + testnet::Escape(headers) + "\t" + testnet::Escape(body);
        return raw;
    }

    std::string kind;
    std::string user;
    std::string headers;
    std::string body;
    std::string raw;
};

// A line session with connected sockets and its conversation objects, driven
// by hand: the test plays its client and its server.
struct Side
{
    // custom: a session of a test's own class (taken over), or null.
    Side(const std::string& localUser, const std::string& peer, testnet::Session* custom = nullptr)
    {
        Open(localUser, peer, custom);
    }
    ~Side() { Close(); }

    // The session ends and a new one takes its place, with a conversation
    // that knows nothing of the old one: a relay that restarted, or a client
    // that connected again.
    void Restart()
    {
        const std::string localUser = data()->localUser;
        const std::string peer = data()->peer;
        Close();
        Open(localUser, peer, nullptr);
    }

    seSessionData* data() const { return session->GetSessionData(); }
    seParser* parser() const { return session->GetParser(); }

    // One pass of the session loop: relay, then the conversation's housekeeping.
    bool Pass()
    {
        if (!session->RelayMessages())
            return false;
        seSessionData* c = data();
        c->CheckUserTimeouts();
        if (c->IsReadyToRelay())
        {
            c->FlushQueue(true);
            c->FlushQueue(false);
        }
        c->CheckUnderlayerWait();
        return true;
    }

    // The local client types a text.
    void ClientSends(const std::string& text, const std::string& headers = std::string())
    {
        testnet::WriteFd(clientFd, "MSG " + data()->peer + "\t" + testnet::Escape(headers) + "\t" +
                                       testnet::Escape(text) + "\n");
    }

    // Everything the session has written toward its client so far.
    std::vector<Line> TakeClientLines() { return Take(clientFd); }
    std::vector<Line> TakeServerLines() { return Take(serverFd); }

    static std::vector<Line> Take(int fd)
    {
        std::vector<Line> lines;
        while (!testnet::Silent(fd, 0))
        {
            std::string line = testnet::ReadLineFd(fd, 200);
            if (line.empty())
                break;
            lines.emplace_back(line);
        }
        return lines;
    }

    std::unique_ptr<testnet::Session> session;
    int clientFd = -1;
    int serverFd = -1;

private:
    void Open(const std::string& localUser, const std::string& peer, testnet::Session* custom)
    {
        stSocket* client = testnet::SocketPair(clientFd);
        stSocket* server = testnet::SocketPair(serverFd);
        session.reset(custom != nullptr ? custom : new testnet::Session(nullptr, nullptr));
        session->AttachSockets(client, server);
        session->MakeConversation();
        data()->localUser = localUser;
        data()->peer = peer;
    }
    void Close()
    {
        session.reset();
        ::close(clientFd);
        ::close(serverFd);
    }
};

// Two sides whose servers deliver each other's messages. Every message that
// one side writes toward its server passes the tap (which may change it, or
// answer false to lose it) and reaches the other side from its server, named
// as coming from the sender.
struct Pair
{
    Pair() : alice("alice", "bob"), bob("bob", "alice") {}

    using Tap = std::function<bool(Line& message, bool fromAlice)>;

    // Moves what is on the wire; returns the number of messages delivered.
    int Deliver()
    {
        int delivered = 0;
        delivered += Forward(alice, bob, true);
        delivered += Forward(bob, alice, false);
        return delivered;
    }

    // Passes of both sides and deliveries until nothing moves any more.
    void Run(int maxRounds = 50)
    {
        for (int i = 0; i < maxRounds; ++i)
        {
            alice.Pass();
            bob.Pass();
            if (Deliver() == 0)
            {
                alice.Pass();
                bob.Pass();
                if (Deliver() == 0)
                    return;
            }
        }
    }

    int Forward(Side& from, Side& to, bool fromAlice)
    {
        int n = 0;
        for (Line& m : from.TakeServerLines())
        {
            wire.push_back(m.Serialize());
            if (tap && !tap(m, fromAlice))
                continue;
            if (m.kind == "MSG")
                m.user = from.data()->localUser;
            testnet::WriteFd(to.serverFd, m.Serialize() + "\n");
            ++n;
        }
        return n;
    }

    Side alice;
    Side bob;
    Tap tap;
    std::vector<std::string> wire;  // every line written toward a server, as written
};

// The header block of a control message as the sender wrote it, from a wire line.
inline std::string HeadersOf(const std::string& wireLine)
{
    return Line(wireLine).headers;
}

}  // namespace convnet

#endif
