// The session connection: the engine's crypt steps on a real conversation,
// writes toward a missing side, and whole sessions on loopback (direct, SOCKS4,
// pass-through, connect timeout, redirect).
#include "engine/sessionconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "engine/sessiondata.h"
#include "testnet.h"

namespace {

using testnet::LineMessage;
using testnet::Session;

const char kTormelHeaders[] = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n"
                              "MessageType: CryptoRequest\r\n\r\n";

std::atomic<int64_t> g_fakeNow{0};
int64_t FakeClock()
{
    return g_fakeNow;
}

// ---------------------------------------------------------------------------
// Crypt steps and writes, on socket pairs

class CryptStepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        stSocket* client = testnet::SocketPair(clientFd);
        stSocket* server = testnet::SocketPair(serverFd);
        ASSERT_TRUE(client && server);
        session.reset(new Session(nullptr, nullptr));
        session->AttachSockets(client, server);
        session->MakeConversation();
        data = session->GetSessionData();
        ASSERT_NE(nullptr, data);
        data->peer = "bob";
    }
    void TearDown() override
    {
        session.reset();
        ::close(clientFd);
        ::close(serverFd);
    }

    std::unique_ptr<Session> session;
    seSessionData* data = nullptr;
    int clientFd = -1;
    int serverFd = -1;
};

TEST_F(CryptStepTest, FirstTextToSilentPeerSendsOneRequestAndIsHeld)
{
    ASSERT_EQ(UNDERLAYER_WAITING, data->underlayerState);
    data->StartRequestTimeout();
    std::unique_ptr<LineMessage> first(LineMessage::Text("bob", "", "hello"));
    EXPECT_EQ(RELAY_QUEUE, session->CryptOutgoingMessage(first.get()));
    EXPECT_FALSE(data->peerSilent);
    // The request waits for the underlayer detection.
    ASSERT_EQ(1u, data->GetDelayedCount());
    LineMessage* request = static_cast<LineMessage*>(data->delayedQueue.front().get());
    EXPECT_EQ("bob", request->user);
    EXPECT_NE(std::string::npos, request->headers.find("MessageType: CryptoRequest\r\n"));

    std::unique_ptr<LineMessage> second(LineMessage::Text("bob", "", "again"));
    EXPECT_EQ(RELAY_QUEUE, session->CryptOutgoingMessage(second.get()));
    EXPECT_EQ(1u, data->GetDelayedCount());
}

// The request timer runs before the request leaves, so that whatever the
// write sets going finds it running; here the clock moves on by 13 s while the
// request is written.
TEST_F(CryptStepTest, RequestTimerIsArmedBeforeTheRequestIsWritten)
{
    g_fakeNow = 1700000000;
    stSetClock(FakeClock);
    data->underlayerState = UNDERLAYER_NONE;  // the request is written at once
    data->StartRequestTimeout();
    session->onBeforeWrite = [](seAbstractMessage*, bool clientToServer) {
        if (clientToServer)
            g_fakeNow += 13;
    };
    std::unique_ptr<LineMessage> text(LineMessage::Text("bob", "", "hello"));
    // By the end of the write the 12 s have run out: the text is not held.
    EXPECT_EQ(0, session->CryptOutgoingMessage(text.get()) & RELAY_QUEUE);
    EXPECT_TRUE(data->IsReadyToRelay());
    LineMessage request(testnet::ReadLineFd(serverFd));
    EXPECT_NE(std::string::npos, request.headers.find("MessageType: CryptoRequest\r\n"));
    stSetClock(nullptr);
}

TEST_F(CryptStepTest, NoRequestWithoutArmedTimerOrAfterPeerSpoke)
{
    std::unique_ptr<LineMessage> text(LineMessage::Text("bob", "", "hello"));
    EXPECT_EQ(0, session->CryptOutgoingMessage(text.get()));
    EXPECT_EQ(0u, data->GetDelayedCount());

    std::unique_ptr<LineMessage> incoming(LineMessage::Text("bob", "", "hi there"));
    session->CryptIncomingMessage(incoming.get());
    EXPECT_FALSE(data->peerSilent);
    data->StartRequestTimeout();
    std::unique_ptr<LineMessage> later(LineMessage::Text("bob", "", "later"));
    EXPECT_EQ(RELAY_QUEUE, session->CryptOutgoingMessage(later.get()));
    EXPECT_EQ(0u, data->GetDelayedCount());
}

TEST_F(CryptStepTest, ClientSpeakingTheControlProtocolTurnsTheLayerOff)
{
    testnet::ScopedConfig config;
    data->StartRequestTimeout();
    std::unique_ptr<LineMessage> text(LineMessage::Text("bob", "", "hello"));
    session->CryptOutgoingMessage(text.get());
    ASSERT_EQ(1u, data->GetDelayedCount());

    std::unique_ptr<LineMessage> own(LineMessage::Text("bob", kTormelHeaders, ""));
    EXPECT_EQ(0, session->CryptOutgoingMessage(own.get()));
    EXPECT_EQ(UNDERLAYER_DETECTED, data->underlayerState);
    EXPECT_FALSE(data->layerOn);
    EXPECT_EQ(0u, data->GetDelayedCount());
    EXPECT_NE(std::string::npos,
              config.Log().find("*** underlayer vorn flow detected, disabling local vorn layer... ***\n"));
}

TEST_F(CryptStepTest, ControlContentTypeIsIgnoredOnceDetectionIsOver)
{
    data->underlayerState = UNDERLAYER_NONE;
    std::unique_ptr<LineMessage> own(LineMessage::Text("bob", kTormelHeaders, ""));
    session->CryptOutgoingMessage(own.get());
    EXPECT_TRUE(data->layerOn);
}

TEST_F(CryptStepTest, HeldTextsLeaveBeforeANewerOne)
{
    // One text is held while the request is pending; the conversation then
    // becomes ready and a second text arrives in the same pass that flushes.
    data->StartRequestTimeout();
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\tfirst\n"));
    ASSERT_TRUE(session->OnThreadLoop());
    ASSERT_FALSE(data->IsQueueEmpty(false));
    EXPECT_TRUE(testnet::Silent(serverFd, 50));

    data->requestTimer.SetTimeout(0);  // negotiation over: ready
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\tsecond\n"));
    ASSERT_TRUE(session->OnThreadLoop());

    LineMessage a(testnet::ReadLineFd(serverFd));
    LineMessage b(testnet::ReadLineFd(serverFd));
    EXPECT_EQ("first", a.text);
    EXPECT_EQ("second", b.text);
    EXPECT_TRUE(data->IsQueueEmpty(false));
}

TEST_F(CryptStepTest, WithheldTextsAreToldToTheSessionInTheStepAndInAFlush)
{
    // A key number without its ciphers: no text can leave encrypted.
    data->currentKeyNum = 7;
    data->peerSilent = false;
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\tnow\n"));
    ASSERT_TRUE(session->OnThreadLoop());
    EXPECT_EQ(session->withheld, std::vector<std::string>{">now"});

    data->StartRequestTimeout();
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\theld\n"));
    ASSERT_TRUE(session->OnThreadLoop());
    EXPECT_EQ(session->withheld, std::vector<std::string>{">now"});
    // Ready again: the pass that brings the next text flushes the held one.
    data->requestTimer.SetTimeout(0);
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\tlast\n"));
    ASSERT_TRUE(session->OnThreadLoop());
    EXPECT_EQ(session->withheld, (std::vector<std::string>{">now", ">held", ">last"}));
    EXPECT_TRUE(testnet::Silent(serverFd, 50));
}

TEST_F(CryptStepTest, FailedWriteDuringAFlushEndsTheSession)
{
    data->StartRequestTimeout();
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG bob\t\tfirst\n"));
    ASSERT_TRUE(session->OnThreadLoop());
    ASSERT_FALSE(data->IsQueueEmpty(false));
    // The server side stops taking data without closing toward us.
    ASSERT_EQ(0, ::shutdown(serverFd, SHUT_RD));
    data->requestTimer.SetTimeout(0);
    EXPECT_FALSE(session->OnThreadLoop());
    EXPECT_TRUE(data->IsQueueEmpty(false));
}

TEST_F(CryptStepTest, WriteTowardMissingSideFailsWithoutTouchingTheMessage)
{
    session->CloseServerSocket();
    LineMessage m("PNG");
    EXPECT_FALSE(session->WriteMessage(&m, true));
    EXPECT_EQ(0, m.convertCalls);
    // The other side is still there.
    EXPECT_TRUE(session->WriteMessage(&m, false));
    EXPECT_EQ(1, m.convertCalls);
    EXPECT_EQ("PNG\n", testnet::ReadLineFd(clientFd));

    Session bare(nullptr, nullptr);
    EXPECT_FALSE(bare.WriteMessage(&m, true));
    EXPECT_FALSE(bare.WriteMessage(&m, false));
    EXPECT_FALSE(bare.WriteMessage(nullptr, false));
}

TEST_F(CryptStepTest, CryptStepsWithoutConversationPassMessagesUnchanged)
{
    Session bare(nullptr, nullptr);
    LineMessage m("MSG bob\t\thello");
    EXPECT_EQ(0, bare.CryptOutgoingMessage(&m));
    EXPECT_EQ(0, bare.CryptIncomingMessage(&m));
    EXPECT_EQ("hello", m.text);
}

TEST(SessionDefaults, WithoutOwner)
{
    Session s(nullptr, nullptr);
    EXPECT_EQ("NONE", s.GetServiceName());
    EXPECT_EQ("0.0.0.0", s.GetBindAddress());
    EXPECT_EQ(MODE_DIRECT, s.GetMode());
    EXPECT_FALSE(s.IsGenericProxyConnection());  // no server yet: undecided
    EXPECT_EQ(nullptr, s.Reserved());
}

// ---------------------------------------------------------------------------
// Whole sessions on loopback

// A loopback server on an ephemeral port, driven from the test thread.
class LoopServer
{
public:
    // On a loopback address and port (0: any free one).
    explicit LoopServer(uint32_t ip = 0x7F000001, unsigned short wanted = 0)
    {
        stIPV4Address address(ip, wanted);
        ok = listener.Listen(address);
        stIPV4Address local;
        if (ok && listener.GetLocal(local))
        {
            port = local.GetPort();
            hostPort = local.ToString();
        }
    }
    std::string HostPort() const { return hostPort; }
    // The next connection, or null after timeoutMs.
    std::unique_ptr<stSocket> Accept(int timeoutMs = 3000) { return listener.Accept(timeoutMs); }

    bool ok = false;
    unsigned short port = 0;
    std::string hostPort;
    stServerSocket listener;
};

// A connected plain client descriptor to 127.0.0.1:port, optionally from
// another loopback source address.
int ConnectFd(unsigned short port, const char* source = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (source != nullptr)
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7F000001);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads a whole stSocket line on the test side.
std::string ReadServerLine(stSocket& s)
{
    std::string line;
    s.SetTimeout(3);
    if (!ReadLine(s, line))
        return std::string();
    return line;
}

bool WriteServer(stSocket& s, const std::string& data)
{
    s.SetFlags(ST_SOCKET_WAITALL);
    s.Write(data.data(), data.size());
    return !s.Error();
}

std::string AllBytesButNewline()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        if (i != '\n')
            s += static_cast<char>(i);
    return s;
}

class LoopSessionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.ok); }
    void TearDown() override
    {
        // The threads log through the configuration: they go first.
        stThread::StopAndDelete(listener);
        listener = nullptr;
        if (clientFd >= 0)
            ::close(clientFd);
    }

    // A listener on an ephemeral port whose sessions go to `target`.
    void StartListener(const std::string& target, int mode = MODE_DIRECT, int connectTimeout = 7,
                       std::function<void(Session*)> configure = nullptr)
    {
        listener = new testnet::Listener("127.0.0.1", 0, target, mode);
        listener->connectTimeout = connectTimeout;
        listener->configure = configure;
        ASSERT_TRUE(listener->StartThread());
        ASSERT_TRUE(testnet::WaitUntil([this]() { return listener->GetListeningPort() != 0; }));
    }

    testnet::ScopedConfig config;
    LoopServer server;
    testnet::Listener* listener = nullptr;
    int clientFd = -1;
};

TEST_F(LoopSessionTest, DirectSessionRelaysEveryByteValueBothWays)
{
    StartListener(server.HostPort());
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);

    const std::string bytes = AllBytesButNewline();
    ASSERT_TRUE(testnet::WriteFd(clientFd, bytes + "\n"));
    EXPECT_EQ(bytes + "\n", ReadServerLine(*upstream));
    ASSERT_TRUE(WriteServer(*upstream, bytes + "\n"));
    EXPECT_EQ(bytes + "\n", testnet::ReadLineFd(clientFd));

    // A text message carrying every value but NUL (texts end at a NUL) goes
    // through the crypt steps (no key: the text passes unencrypted) intact.
    std::string all = bytes.substr(1) + "\n";
    std::unique_ptr<LineMessage> text(LineMessage::Text("bob", "", all));
    ASSERT_TRUE(testnet::WriteFd(clientFd, text->Serialize() + "\n"));
    LineMessage got(ReadServerLine(*upstream));
    EXPECT_EQ(all, got.text);
    ASSERT_TRUE(WriteServer(*upstream, text->Serialize() + "\n"));
    LineMessage back(testnet::ReadLineFd(clientFd));
    EXPECT_EQ(all, back.text);

    // The dump frames name the session thread by its whole id, which on this
    // platform does not fit in 32 bits.
    std::string log = config.Log();
    size_t at = log.find("-[ Client Read #");
    ASSERT_NE(std::string::npos, at);
    std::string id = log.substr(at + 16, log.find(' ', at + 16) - at - 16);
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
    unsigned long value = strtoul(id.c_str(), nullptr, 16);
    if (sizeof(unsigned long) > 4)
    {
        EXPECT_GT(value, 0xfffffffful) << id;
    }
    EXPECT_NE(std::string::npos, log.find("-[ Server Write #" + id + " ]----\n"));
}

TEST_F(LoopSessionTest, ClientClosingEndsTheSessionAndTheServerConnection)
{
    StartListener(server.HostPort());
    clientFd = ConnectFd(listener->GetListeningPort());
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);
    ::close(clientFd);
    clientFd = -1;
    int fd = upstream->GetDescriptor();
    EXPECT_TRUE(testnet::PeerClosed(fd, 3000));
    EXPECT_TRUE(testnet::WaitUntil([this]() { return listener->EndedTotal() == 1; }));
}

TEST_F(LoopSessionTest, Socks4SessionConnectsToTheRequestedServer)
{
    StartListener("", MODE_SOCKS4);
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    std::string request = {4, 1, static_cast<char>(server.port >> 8), static_cast<char>(server.port & 0xff),
                           127, 0, 0, 1};
    request += std::string("user") + '\0';
    ASSERT_TRUE(testnet::WriteFd(clientFd, request));
    std::string reply = testnet::ReadFd(clientFd, 8);
    ASSERT_EQ(8u, reply.size());
    EXPECT_EQ(90, reply[1]);
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);
    ASSERT_TRUE(testnet::WriteFd(clientFd, "HELLO\n"));
    EXPECT_EQ("HELLO\n", ReadServerLine(*upstream));
    ASSERT_TRUE(WriteServer(*upstream, "WELCOME\n"));
    EXPECT_EQ("WELCOME\n", testnet::ReadLineFd(clientFd));
}

TEST_F(LoopSessionTest, UnknownModeEndsWithoutContactingAServer)
{
    StartListener(server.HostPort(), MODE_SOCKS5);
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    EXPECT_TRUE(testnet::PeerClosed(clientFd, 3000));
    EXPECT_FALSE(server.Accept(200));
    EXPECT_NE(std::string::npos, config.Log().find(": service unknown\n"));
}

TEST_F(LoopSessionTest, SilentServerIsGivenUpAfterTheConnectTimeout)
{
    // A server whose accept queue is full never completes a handshake: new
    // connection attempts to it get no answer at all.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(silent, 0));
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    unsigned short port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i)
    {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }

    StartListener("127.0.0.1:" + std::to_string(port), MODE_DIRECT, 1);
    auto start = std::chrono::steady_clock::now();
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    EXPECT_TRUE(testnet::PeerClosed(clientFd, 5000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_NE(std::string::npos, config.Log().find(": unable to connect to 127.0.0.1:" + std::to_string(port)));
    for (int f : fillers)
        ::close(f);
    ::close(silent);
}

TEST_F(LoopSessionTest, RedirectIsRewrittenAndOnlyTheClientMayReturn)
{
    LoopServer second;
    ASSERT_TRUE(second.ok);
    StartListener(server.HostPort());
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);

    ASSERT_TRUE(WriteServer(*upstream, "REDIR " + second.HostPort() + "\n"));
    LineMessage redirect(testnet::ReadLineFd(clientFd));
    ASSERT_TRUE(redirect.IsServerRedirect());
    std::string address = redirect.GetRedirectAddress();
    ASSERT_EQ(0u, address.find("127.0.0.1:"));
    unsigned short back = static_cast<unsigned short>(std::stoi(address.substr(10)));
    EXPECT_NE(std::string::npos, config.Log().find("*** Server redirect detected (" + second.HostPort()
                                                   + " -> " + address + ") ***\n"));

    // The client leaves, as after a redirect; the session keeps waiting.
    ::close(clientFd);
    clientFd = -1;
    upstream.reset();

    // Somebody else who finds the port is turned away.
    int stranger = ConnectFd(back, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(testnet::PeerClosed(stranger, 3000));
    ::close(stranger);
    EXPECT_NE(std::string::npos, config.Log().find("refused: not the client"));
    EXPECT_FALSE(second.Accept(100));

    clientFd = ConnectFd(back);
    ASSERT_GE(clientFd, 0);
    std::unique_ptr<stSocket> upstream2 = second.Accept();
    ASSERT_TRUE(upstream2);
    ASSERT_TRUE(testnet::WriteFd(clientFd, "AGAIN\n"));
    EXPECT_EQ("AGAIN\n", ReadServerLine(*upstream2));
    EXPECT_NE(std::string::npos,
              config.Log().find("redirected connection to " + second.HostPort() + " received from 127.0.0.1\n"));
}

TEST_F(LoopSessionTest, RedirectListenerClosesWhenItsWindowRunsOut)
{
    g_fakeNow = time(nullptr);
    stSetClock(FakeClock);
    LoopServer second;
    StartListener(server.HostPort());
    clientFd = ConnectFd(listener->GetListeningPort());
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);
    ASSERT_TRUE(WriteServer(*upstream, "REDIR " + second.HostPort() + "\n"));
    LineMessage redirect(testnet::ReadLineFd(clientFd));
    ASSERT_TRUE(redirect.IsServerRedirect());
    unsigned short back = static_cast<unsigned short>(std::stoi(redirect.GetRedirectAddress().substr(10)));
    ::close(clientFd);
    clientFd = -1;

    g_fakeNow += 16;
    // Without sockets and without a listener the session ends.
    EXPECT_TRUE(testnet::WaitUntil([this]() { return listener->EndedTotal() == 1; }));
    stThread::StopAndDelete(listener);
    listener = nullptr;
    stSetClock(nullptr);
    int late = ConnectFd(back);
    EXPECT_LT(late, 0);
    if (late >= 0)
        ::close(late);
}

// With the real clock a session whose relay has ended sleeps until its
// redirect window runs out, and then ends: it does not sleep on with nothing
// left to wait for.
TEST_F(LoopSessionTest, SessionEndsWhenTheRedirectWindowRunsOutAfterItsRelay)
{
    LoopServer second;
    StartListener(server.HostPort(), MODE_DIRECT, 7, [](Session* s) { s->SetRedirectWindow(1); });
    clientFd = ConnectFd(listener->GetListeningPort());
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);
    ASSERT_TRUE(WriteServer(*upstream, "REDIR " + second.HostPort() + "\n"));
    ASSERT_TRUE(LineMessage(testnet::ReadLineFd(clientFd)).IsServerRedirect());
    ::close(clientFd);
    clientFd = -1;

    EXPECT_TRUE(testnet::WaitUntil([this]() { return listener->EndedTotal() == 1; }, 4000));
}

TEST_F(LoopSessionTest, SocksModeForwardsRedirectsUnchanged)
{
    StartListener("", MODE_SOCKS4);
    clientFd = ConnectFd(listener->GetListeningPort());
    std::string request = {4, 1, static_cast<char>(server.port >> 8), static_cast<char>(server.port & 0xff),
                           127, 0, 0, 1, 0};
    ASSERT_TRUE(testnet::WriteFd(clientFd, request));
    ASSERT_EQ(8u, testnet::ReadFd(clientFd, 8).size());
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);
    ASSERT_TRUE(WriteServer(*upstream, "REDIR 192.0.2.1:1863\n"));
    EXPECT_EQ("REDIR 192.0.2.1:1863\n", testnet::ReadLineFd(clientFd));
}

}  // namespace

namespace {

TEST_F(LoopSessionTest, PassThroughSessionRelaysRawChunksBothWays)
{
    // Static: the session's thread is stopped only after the test body.
    static std::atomic<int> chunks;
    chunks = 0;
    StartListener(server.HostPort(), MODE_DIRECT, 7, [](Session* s) {
        s->forceGeneric = true;
        s->filter = [](seAbstractMessage* m, bool) {
            EXPECT_LE(static_cast<seGenericMessage*>(m)->GetLength(), 65536u);
            ++chunks;
            return 0;
        };
    });
    clientFd = ConnectFd(listener->GetListeningPort());
    ASSERT_GE(clientFd, 0);
    std::unique_ptr<stSocket> upstream = server.Accept();
    ASSERT_TRUE(upstream);

    std::string data;
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(testnet::WriteFd(clientFd, data));
    int upFd = upstream->GetDescriptor();
    EXPECT_EQ(data, testnet::ReadFd(upFd, data.size(), 3000));
    ASSERT_TRUE(testnet::WriteFd(upFd, data));
    EXPECT_EQ(data, testnet::ReadFd(clientFd, data.size(), 3000));
    EXPECT_GE(chunks.load(), 4);  // at least two chunks each way

    // The server's port is neither 80 nor 443: nothing was announced.
    std::string log = config.Log();
    EXPECT_EQ(std::string::npos, log.find("IsGenericProxyConnection()"));
}

}  // namespace

namespace {

// A server on port 80 or 443 is taken for a web proxy: the session relays raw
// chunks without looking into them, and says so once.
TEST_F(LoopSessionTest, WebPortsMakeAPassThroughSessionAnnouncedOnce)
{
    struct Case
    {
        unsigned short port;
        const char* announced;
    } cases[] = {{80, "IsGenericProxyConnection(): HTTP connection detected\n"},
                 {443, "IsGenericProxyConnection(): HTTPS connection detected\n"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.port);
        // An address of its own, so that a web server of the machine is not
        // in the way; binding a port below 1024 may need privileges.
        LoopServer web(0x7F000050, c.port);
        if (!web.ok)
            GTEST_SKIP() << "cannot listen on 127.0.0.80:" << c.port;
        // Static: the session's thread may outlive a failed iteration.
        static std::atomic<int> cryptCalls;
        cryptCalls = 0;
        StartListener(web.HostPort(), MODE_DIRECT, 7, [](Session* s) {
            s->crypt = [](seAbstractMessage*, bool) {
                ++cryptCalls;
                return 0;
            };
        });
        clientFd = ConnectFd(listener->GetListeningPort());
        ASSERT_GE(clientFd, 0);
        std::unique_ptr<stSocket> upstream = web.Accept();
        ASSERT_TRUE(upstream);
        int upFd = upstream->GetDescriptor();

        // Lines that the session's own format would take for texts pass as
        // they are, several times each way.
        const std::string text = "MSG bob\t\thi\n";
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_TRUE(testnet::WriteFd(clientFd, text));
            EXPECT_EQ(text, testnet::ReadFd(upFd, text.size(), 3000));
            ASSERT_TRUE(testnet::WriteFd(upFd, text));
            EXPECT_EQ(text, testnet::ReadFd(clientFd, text.size(), 3000));
        }
        EXPECT_EQ(0, cryptCalls.load());
        EXPECT_EQ(1u, vorntest::CountOf(config.Log(), c.announced)) << config.Log();

        stThread::StopAndDelete(listener);
        listener = nullptr;
        ::close(clientFd);
        clientFd = -1;
        std::ofstream(config.logPath, std::ios::trunc).close();
    }
}

}  // namespace
