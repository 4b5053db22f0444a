// AIM and ICQ session connections driven by hand over socket pairs: sequence
// renumbering, per-peer conversations with their 300-second idle timeout on a
// hand-moved clock, the acknowledgement of held AIM texts, the refusal of
// texts that are not forwarded, the ICQ capability marker deciding which
// peers negotiate, and two instances negotiating for real: a negotiation
// under way keeps its place in a table strangers fill, and every plain text
// of a frame in a keyed conversation reaches the client marked.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/aim/aim_message.h"
#include "engine/aim/aim_sessionconnection.h"
#include "engine/convnet.h"
#include "engine/icq/icq_message.h"
#include "engine/icq/icq_sessionconnection.h"
#include "engine/parser.h"
#include "engine/sessiondata.h"
#include "oscartest.h"
#include "tools/mime.h"

using namespace oscartest;

namespace
{

const std::string NUL(1, '\0');

struct Frame
{
    int channel = 0;
    unsigned sequence = 0;
    std::string data;

    unsigned Family() const { return data.size() > 3 ? GetBE16(data, 0) : 0; }
    unsigned Subtype() const { return data.size() > 3 ? GetBE16(data, 2) : 0; }
    bool IsSnac(unsigned f, unsigned s) const { return channel == 2 && Family() == f && Subtype() == s; }
    // The message's visible text and hidden block through the module's reader.
    template <typename M>
    void Texts(std::string& headers, std::string& text) const
    {
        M m;
        m.Frame().Build(channel, data);
        m.GetHeadersAndText(headers, text);
    }
    // What a client shows of each text of the frame, in frame order.
    template <typename M>
    std::vector<std::string> VisibleTexts() const
    {
        M m;
        m.Frame().Build(channel, data);
        std::vector<std::string> visible;
        for (const oscarTextPart& part : m.Frame().GetTextParts())
            visible.push_back(OscarVisibleText(part.text));
        return visible;
    }
};

// Every frame written to fd so far.
std::vector<Frame> TakeFrames(int fd)
{
    std::vector<Frame> frames;
    while (!testnet::Silent(fd, 0))
    {
        std::string head = testnet::ReadFd(fd, 6, 500);
        if (head.size() != 6)
            break;
        Frame f;
        f.channel = static_cast<unsigned char>(head[1]);
        f.sequence = GetBE16(head, 2);
        f.data = testnet::ReadFd(fd, GetBE16(head, 4), 500);
        frames.push_back(f);
    }
    return frames;
}

// A session of the module with sockets and conversation objects, no thread.
template <typename Base>
class Bare : public Base
{
public:
    Bare() : Base(nullptr, nullptr)
    {
        stSocket* client = testnet::SocketPair(clientFd);
        stSocket* server = testnet::SocketPair(serverFd);
        this->clientSocket = client;
        this->serverSocket = server;
        this->SetRelayModes();
        this->sessionData = this->CreateSessionData();
        this->parser = this->CreateParser();
        this->nickConverter = this->CreateNickConverter();
        this->sessionData->serviceName = "TEST";
    }
    ~Bare() override
    {
        this->OnSessionEnd();
        this->Cleanup();
        ::close(clientFd);
        ::close(serverFd);
    }
    // One relay pass, then the idle hook as the session loop runs it.
    void Pass()
    {
        this->RelayMessages();
        this->OnIdle();
    }
    // One relay pass alone, as the loop runs them while traffic keeps coming.
    void Relay() { this->RelayMessages(); }
    void FromClient(const std::string& frame) { testnet::WriteFd(clientFd, frame); }
    void FromServer(const std::string& frame) { testnet::WriteFd(serverFd, frame); }
    std::vector<Frame> ToServer() { return TakeFrames(serverFd); }
    std::vector<Frame> ToClient() { return TakeFrames(clientFd); }
    seSessionData* Own() { return this->sessionData; }

    int clientFd = -1;
    int serverFd = -1;
};

using AimSession = Bare<aimSessionConnection>;
using IcqSession = Bare<icqSessionConnection>;

std::string TextTo(const std::string& peer, const std::string& text, unsigned seq)
{
    return Flap(2, seq, Snac(4, 6, Icbm(1, peer, false) + MessageData(text)));
}

std::string TextFrom(const std::string& peer, const std::string& text, unsigned seq)
{
    return Flap(2, seq, Snac(4, 7, Icbm(1, peer, true) + MessageData(text)));
}

std::string Offline(const std::string& peer, unsigned seq)
{
    return Flap(2, seq, Snac(3, 0x0C, static_cast<char>(peer.size()) + peer + BE16(0) + BE16(0)));
}

std::string Online(const std::string& peer, const std::string& caps, unsigned seq)
{
    return Flap(2, seq, Snac(3, 0x0B, static_cast<char>(peer.size()) + peer + BE16(0) + BE16(1) +
                                          Tlv(0x0D, caps)));
}

std::string OwnInfo(const std::string& name, unsigned seq)
{
    return Flap(2, seq, Snac(1, 0x0F, static_cast<char>(name.size()) + name + BE16(0) + BE16(0)));
}

// A peer's request for encryption, addressed to the named user.
std::string RequestFrom(const std::string& peer, const std::string& rcpt, unsigned seq)
{
    return TextFrom(peer,
                    NUL + "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: " + rcpt +
                        "\r\nMessageType: CryptoRequest\r\nAsymmetricCipher: None\r\n"
                        "SymmetricCipher: AES-128\r\nVia: other\r\n\r\n",
                    seq);
}

// The screen name an ICBM is addressed to, and its control block.
template <typename M>
void Addressed(const Frame& f, std::string& name, std::string& headers)
{
    name = f.data.size() > 21 ? f.data.substr(21, static_cast<unsigned char>(f.data[20])) : "";
    std::string text;
    f.Texts<M>(headers, text);
}

class OscarSession : public ::testing::Test
{
protected:
    // Control messages leave at once (no wait for a local client's own).
    OscarSession()
        : config("<takeover>[takeover] ${message}</takeover>"
                 "<unreadable>[unreadable] ${message}</unreadable>",
                 "", "<allowunderlayervornflow>no</allowunderlayervornflow>")
    {
    }

    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;
};

}  // namespace

TEST_F(OscarSession, EachSideGetsConsecutiveSequenceNumbersFromItsPeersFirst)
{
    AimSession s;
    s.FromServer(Flap(2, 0xFFFF, Snac(1, 3, "")));
    s.FromClient(Flap(2, 0x1234, Snac(1, 2, "")));
    s.Pass();
    s.FromServer(Flap(2, 0x0777, Snac(1, 3, "")));
    s.FromClient(Flap(2, 0x9999, Snac(1, 2, "")));
    s.Pass();
    s.FromClient(Flap(2, 0x0001, Snac(1, 2, "")));
    s.Pass();

    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(3u, server.size());
    EXPECT_EQ(0x1234u, server[0].sequence);
    EXPECT_EQ(0x1235u, server[1].sequence);
    EXPECT_EQ(0x1236u, server[2].sequence);
    std::vector<Frame> client = s.ToClient();
    ASSERT_EQ(2u, client.size());
    EXPECT_EQ(0xFFFFu, client[0].sequence);
    EXPECT_EQ(0x0000u, client[1].sequence);

    // A new server connection after a redirect numbers afresh.
    s.OnRedirectConnected();
    EXPECT_FALSE(s.IsToServerSequenceKnown());
    s.FromClient(Flap(2, 0x0500, Snac(1, 2, "")));
    s.FromServer(Flap(2, 0x0600, Snac(1, 3, "")));
    s.Pass();
    EXPECT_EQ(0x0500u, s.ToServer().at(0).sequence);
    EXPECT_EQ(0x0600u, s.ToClient().at(0).sequence);
}

TEST_F(OscarSession, AimHoldsTextsForAPendingPeerAndAcknowledgesTheFirst)
{
    AimSession s;
    s.Own()->localUser = "me";
    s.FromServer(Flap(2, 0x0042, Snac(1, 3, "")));
    s.Pass();
    s.ToClient();

    s.FromClient(TextTo("Bob", "first", 0x0100));
    s.Pass();
    seSessionData* bob = s.FindPeerSession("bob");
    ASSERT_NE(nullptr, bob);
    EXPECT_EQ("me", bob->localUser);
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, bob->GetPeerLevel());

    // The request went to the server, numbered from the client's first frame.
    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    EXPECT_EQ(0x0100u, server[0].sequence);
    std::string headers;
    std::string text;
    server[0].Texts<aimMessage>(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoRequest"));

    std::vector<Frame> client = s.ToClient();
    ASSERT_EQ(1u, client.size());
    EXPECT_TRUE(client[0].IsSnac(4, 0x0C));
    EXPECT_EQ(0x0043u, client[0].sequence);

    s.FromClient(TextTo("Bob", "second", 0x0101));
    s.Pass();
    EXPECT_TRUE(s.ToClient().empty());  // one acknowledgement only
    EXPECT_TRUE(s.ToServer().empty());

    // No answer within 12 seconds: the held texts leave, in order.
    clock.Advance(13);
    s.OnIdle();
    server = s.ToServer();
    ASSERT_EQ(2u, server.size());
    EXPECT_EQ(0x0101u, server[0].sequence);
    EXPECT_EQ(0x0102u, server[1].sequence);
    server[0].Texts<aimMessage>(headers, text);
    EXPECT_EQ(0u, text.find("first"));
    server[1].Texts<aimMessage>(headers, text);
    EXPECT_EQ(0u, text.find("second"));
}

TEST_F(OscarSession, EveryPeerHasItsOwnConversationUntilItGoesOffline)
{
    AimSession s;
    s.FromClient(TextTo("bob", "hi", 1));
    s.Pass();
    clock.Advance(5);
    s.FromServer(TextFrom("Carol", "hello", 1));
    s.Pass();
    ASSERT_EQ(2u, s.GetPeerSessionCount());
    seSessionData* bob = s.FindPeerSession("bob");
    seSessionData* carol = s.FindPeerSession("carol");
    ASSERT_NE(nullptr, carol);
    EXPECT_NE(bob, carol);
    // A conversation made before the local user was known keeps it empty.
    EXPECT_EQ("", bob->localUser);

    // Bob's request timer runs out first.
    clock.Advance(8);
    EXPECT_TRUE(bob->IsReadyToRelay());
    EXPECT_FALSE(carol->IsReadyToRelay());
    s.ToClient();

    const std::string offline = Offline("BOB", 2);
    s.FromServer(offline);
    s.Pass();
    EXPECT_EQ(nullptr, s.FindPeerSession("bob"));
    EXPECT_NE(nullptr, s.FindPeerSession("carol"));
    std::vector<Frame> client = s.ToClient();
    ASSERT_EQ(1u, client.size());
    EXPECT_EQ(offline.substr(6), client[0].data);
    EXPECT_EQ(1u, config.LogLines("AIM: Session closed for /bob").size());
}

TEST_F(OscarSession, SilentConversationsEndAfterThreeHundredSeconds)
{
    AimSession s;
    s.Own()->localUser = "me";
    s.FromServer(TextFrom("bob", "hi", 1));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));

    // Every crypt step restarts the timer.
    clock.Advance(200);
    s.FromServer(TextFrom("bob", "again", 2));
    s.Pass();
    clock.Advance(200);
    s.OnIdle();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));
    s.FindPeerSession("bob")->negotiatedLevel = CRYPTO_LEVEL_DH;
    s.ToServer();

    clock.Advance(101);
    s.OnIdle();
    EXPECT_EQ(nullptr, s.FindPeerSession("bob"));
    EXPECT_EQ(1u, config.LogLines("AIM: Session timeout for me/bob\n").size());
    // A negotiated conversation tells the peer that it ended.
    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    std::string headers;
    std::string text;
    server[0].Texts<aimMessage>(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: SessionClosed"));

    // The peer's next text starts a new conversation.
    s.FromServer(TextFrom("bob", "back", 3));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, s.FindPeerSession("bob")->GetPeerLevel());
    EXPECT_EQ(2u, config.LogLines("AIM: New Session for me/bob").size());

    // ICQ the same, under its own tag; an unencrypted conversation ends
    // without telling the peer.
    IcqSession icq;
    icq.Own()->localUser = "111";
    icq.FromServer(TextFrom("222", "hi", 1));
    icq.Pass();
    icq.ToClient();
    ASSERT_NE(nullptr, icq.FindPeerSession("222"));
    clock.Advance(301);
    icq.OnIdle();
    EXPECT_EQ(nullptr, icq.FindPeerSession("222"));
    EXPECT_EQ(1u, config.LogLines("ICQ: Session timeout for 111/222\n").size());
    EXPECT_TRUE(icq.ToServer().empty());
}

TEST_F(OscarSession, TheConnectionsEndDeletesConversationsSilently)
{
    AimSession s;
    s.FromServer(TextFrom("bob", "hi", 1));
    s.FromServer(TextFrom("carol", "hi", 2));
    s.Pass();
    s.Pass();
    ASSERT_EQ(2u, s.GetPeerSessionCount());
    s.FindPeerSession("bob")->negotiatedLevel = CRYPTO_LEVEL_DH;
    s.ToServer();
    s.OnSessionEnd();
    EXPECT_EQ(0u, s.GetPeerSessionCount());
    EXPECT_TRUE(s.ToServer().empty());
}

TEST_F(OscarSession, AnAuthenticatedSessionClosedEndsThePeersConversation)
{
    AimSession s;
    s.Own()->localUser = "me";
    s.FromServer(TextFrom("bob", "hi", 1));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));
    const std::string control =
        "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nMessageType: SessionClosed\r\n"
        "Auth: 00\r\nVia: other\r\n\r\n";
    s.FromServer(TextFrom("bob", NUL + control, 2));
    s.Pass();
    EXPECT_EQ(nullptr, s.FindPeerSession("bob"));
    EXPECT_EQ(1u, config.LogLines("AIM: SessionEnd message for me/bob").size());
}

TEST_F(OscarSession, IcqNegotiatesOnlyWithPeersThatAnnouncedTheSystem)
{
    IcqSession s;
    s.Own()->localUser = "111";
    // The client's capability list leaves with the marker.
    s.FromClient(Flap(2, 7, Snac(2, 4, Tlv(5, std::string(16, 'c')))));
    s.FromServer(Online("222", std::string(16, 'x') + OSCAR_CAPABILITY_MARKER, 9));
    s.Pass();
    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    EXPECT_EQ(Snac(2, 4, Tlv(5, std::string(16, 'c') + OSCAR_CAPABILITY_MARKER)), server[0].data);
    EXPECT_TRUE(s.IsMarkerPeer("222"));
    s.ToClient();

    // An ordinary buddy: unencrypted at once, its text not held.
    s.FromClient(TextTo("333", "plain", 8));
    s.Pass();
    seSessionData* plain = s.FindPeerSession("333");
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(CRYPTO_LEVEL_NONE, plain->GetPeerLevel());
    EXPECT_EQ(1, plain->finished);
    server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    std::string headers;
    std::string text;
    server[0].Texts<icqMessage>(headers, text);
    EXPECT_EQ("plain", text);
    EXPECT_EQ(1u, config.LogLines("*** NO PROXY 333 ***").size());
    // A marker seen later does not change a conversation that exists; one
    // without a buddy name records nobody.
    s.FromServer(Online("333", OSCAR_CAPABILITY_MARKER, 10));
    s.FromServer(Online("", OSCAR_CAPABILITY_MARKER, 11));
    s.Pass();
    s.Pass();
    EXPECT_EQ(CRYPTO_LEVEL_NONE, plain->GetPeerLevel());
    EXPECT_EQ(2u, s.GetMarkerPeerCount());
    s.ToClient();

    // A buddy running the system: its text waits for the negotiation.
    s.FromClient(TextTo("222", "secret", 9));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("222"));
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, s.FindPeerSession("222")->GetPeerLevel());
    server = s.ToServer();
    ASSERT_EQ(1u, server.size());  // the request only
    server[0].Texts<icqMessage>(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoRequest"));
    EXPECT_TRUE(s.ToClient().empty());  // ICQ sends no acknowledgement

    // Going offline (or invisible) ends the conversation, not what the
    // buddy's arrival said: its next conversation asks for a key again.
    s.FromServer(Offline("222", 10));
    s.Pass();
    EXPECT_TRUE(s.IsMarkerPeer("222"));
    EXPECT_EQ(nullptr, s.FindPeerSession("222"));
    s.ToServer();
    s.ToClient();
    s.FromClient(TextTo("222", "secret again", 10));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("222"));
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, s.FindPeerSession("222")->GetPeerLevel());
    server = s.ToServer();
    ASSERT_EQ(1u, server.size());  // the request only
    server[0].Texts<icqMessage>(headers, text);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoRequest"));

    // The next arrival notice with a capability list replaces the record;
    // one without a list leaves it.
    const struct
    {
        const char* what;
        std::string notice;
        bool marked;
    } arrivals[] = {
        {"no capability list", Flap(2, 11, Snac(3, 0x0B, std::string("\3" "222", 4) + BE16(0) + BE16(0))),
         true},
        {"a list without the marker", Online("222", std::string(16, 'x'), 12), false},
        {"a list with the marker", Online("222", OSCAR_CAPABILITY_MARKER, 13), true},
    };
    for (const auto& a : arrivals)
    {
        s.FromServer(a.notice);
        s.Pass();
        EXPECT_EQ(a.marked, s.IsMarkerPeer("222")) << a.what;
    }
}

TEST_F(OscarSession, NamesAreWrittenLowerCasedAndCompareWithoutCaseAndBlanks)
{
    AimSession s;
    // The account as its owner wrote it.
    s.FromServer(OwnInfo("Alice Smith", 1));
    s.Pass();
    EXPECT_EQ("alice smith", s.Own()->localUser);
    s.ToClient();

    // One peer, however it is written. The client's frame keeps the name as
    // typed; the system's own messages write it lower-cased, blanks kept.
    const std::string typed = TextTo("Bob Jones", "hi", 1);
    s.FromClient(typed);
    s.Pass();
    s.FromServer(TextFrom("bobjones", "hello", 2));
    s.FromClient(TextTo("BOBJONES", "again", 2));
    s.Pass();
    EXPECT_EQ(1u, s.GetPeerSessionCount());
    seSessionData* bob = s.FindPeerSession("bobjones");
    ASSERT_NE(nullptr, bob);
    EXPECT_EQ("bob jones", bob->peer);
    EXPECT_EQ(bob, s.FindPeerSession("Bob Jones"));
    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    std::string name;
    std::string headers;
    Addressed<aimMessage>(server[0], name, headers);
    EXPECT_EQ("bob jones", name);
    EXPECT_NE(std::string::npos, headers.find("Rcpt: bob jones\r\n"));
    s.ToClient();
    clock.Advance(13);
    s.OnIdle();
    server = s.ToServer();
    ASSERT_EQ(2u, server.size());
    EXPECT_EQ(typed.substr(6), server[0].data);

    // A peer's request names the account its own way: it is answered to the
    // peer's name lower-cased; one for another user is not.
    const struct
    {
        const char* peer;
        const char* rcpt;
        const char* answeredTo;  // null: not answered
    } requests[] = {
        {"Carol", "alicesmith", "carol"},
        {"dave", "ALICE SMITH", "dave"},
        {"eve", "alicesmit", nullptr},
    };
    for (const auto& r : requests)
    {
        s.FromServer(RequestFrom(r.peer, r.rcpt, 3));
        s.Pass();
        server = s.ToServer();
        ASSERT_EQ(r.answeredTo != nullptr, !server.empty()) << r.rcpt;
        if (r.answeredTo == nullptr)
            continue;
        Addressed<aimMessage>(server[0], name, headers);
        EXPECT_EQ(r.answeredTo, name);
        EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoReply")) << r.rcpt;
        EXPECT_NE(std::string::npos, headers.find(std::string("Rcpt: ") + r.answeredTo + "\r\n"))
            << r.rcpt;
    }

    // The log names everyone as the system writes them.
    const char* lines[] = {
        "*** Local user is 'alice smith' ***\n",
        "AIM: New Session for alice smith/bob jones\n",
        "AIM: New Session for alice smith/carol\n",
    };
    for (const char* line : lines)
        EXPECT_EQ(1u, config.LogLines(line).size()) << line;
    EXPECT_TRUE(config.LogLines("Bob").empty());
    EXPECT_TRUE(config.LogLines("Alice").empty());
    EXPECT_TRUE(config.LogLines("Carol").empty());

    // Other networks' conversations keep comparing names exactly.
    seSessionData plain(nullptr);
    plain.localUser = "Alice Smith";
    EXPECT_TRUE(plain.IsLocalUser("Alice Smith"));
    EXPECT_FALSE(plain.IsLocalUser("alicesmith"));
}

TEST_F(OscarSession, IcqAccountsNamedByAddressFindTheirMarkedBuddies)
{
    IcqSession s;
    s.FromServer(OwnInfo("Alice@Example.com", 1));
    s.FromServer(Online("Bob@Example.com", OSCAR_CAPABILITY_MARKER, 2));
    s.Pass();
    s.Pass();
    EXPECT_TRUE(s.IsMarkerPeer("bob@example.com"));
    s.ToClient();

    s.FromClient(TextTo("bob@example.COM", "secret", 1));
    s.Pass();
    seSessionData* bob = s.FindPeerSession("Bob@Example.com");
    ASSERT_NE(nullptr, bob);
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, bob->GetPeerLevel());
    EXPECT_TRUE(s.ToServer().size() == 1u);  // the request; the text is held

    s.FromServer(Offline("BOB@example.com", 3));
    s.Pass();
    EXPECT_TRUE(s.IsMarkerPeer("bob@example.com"));
    EXPECT_EQ(nullptr, s.FindPeerSession("bob@example.com"));
}

TEST_F(OscarSession, AConversationMadeBeforeTheLoginTakesTheLocalUserWhenItIsLearnt)
{
    AimSession s;
    s.FromClient(TextTo("bob", "early", 1));
    s.Pass();
    seSessionData* bob = s.FindPeerSession("bob");
    ASSERT_NE(nullptr, bob);
    EXPECT_EQ("", bob->localUser);
    s.ToServer();

    // The login reply names the account.
    s.FromServer(Flap(4, 1, Tlv(1, "Alice Smith")));
    s.Pass();
    EXPECT_EQ("alice smith", bob->localUser);

    // So the peer's answer, addressed to the account, is no longer dropped.
    s.FromServer(RequestFrom("bob", "alicesmith", 2));
    s.Pass();
    std::vector<Frame> server = s.ToServer();
    ASSERT_FALSE(server.empty());
    std::string name;
    std::string headers;
    Addressed<aimMessage>(server[0], name, headers);
    EXPECT_NE(std::string::npos, headers.find("MessageType: CryptoReply"));
}

namespace
{

const std::string SESSION_CLOSED =
    "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nMessageType: SessionClosed\r\n"
    "Auth: 00\r\nVia: other\r\n\r\n";

// Texts held for a peer reach the server when the peer leaves, in order:
// encrypted when its conversation has a key by then, as typed otherwise.
template <typename S, typename M>
void HeldTextsLeaveWhenThePeerLeaves(const std::string& marker)
{
    const struct
    {
        const char* what;
        bool keyed;
        std::string leaving;
    } ends[] = {
        {"offline", false, Offline("Bob", 5)},
        {"offline, keyed", true, Offline("BOB", 5)},
        {"SessionClosed", false, TextFrom("bob", NUL + SESSION_CLOSED, 5)},
    };
    for (const auto& e : ends)
    {
        S s;
        s.Own()->localUser = "alice";
        if (!marker.empty())
        {
            s.FromServer(Online("bob", marker, 1));
            s.Pass();
        }
        s.FromClient(TextTo("Bob", "first secret", 1));
        s.Pass();
        s.FromClient(TextTo("bob", "second secret", 2));
        s.Pass();
        seSessionData* bob = s.FindPeerSession("bob");
        ASSERT_NE(nullptr, bob) << e.what;
        ASSERT_FALSE(bob->IsQueueEmpty(false)) << e.what;
        if (e.keyed)
            convnet::InstallKey(*bob, 0x42);
        s.ToServer();

        // Relayed without the idle sweep, which would release them anyway
        // once a key exists.
        s.FromServer(e.leaving);
        s.RelayMessages();
        EXPECT_EQ(nullptr, s.FindPeerSession("bob")) << e.what;
        std::vector<Frame> server = s.ToServer();
        ASSERT_EQ(2u, server.size()) << e.what;
        const char* typed[] = {"first secret", "second secret"};
        for (size_t i = 0; i < 2; ++i)
        {
            std::string headers;
            std::string text;
            server[i].Texts<M>(headers, text);
            if (e.keyed)
            {
                EXPECT_EQ(std::string::npos, server[i].data.find("secret")) << e.what;
                EXPECT_NE(std::string::npos, headers.find("KeyNum: 0000000000000042")) << e.what;
            }
            else
            {
                EXPECT_EQ(0u, text.find(typed[i])) << e.what;
            }
        }
    }
}

// The local client runs the protocol with one peer itself: that peer's
// texts and control blocks pass untouched both ways, and another peer's
// conversation still gets the system's own layer.
template <typename S, typename M>
void AConversationWhoseLayerIsOffIsRelayedAsItIs(const std::string& marker)
{
    convnet::ScopedConfig detecting;  // underlayer detection on (the default)
    S s;
    s.Own()->localUser = "alice";
    if (!marker.empty())
    {
        s.FromServer(Online("bob", marker, 1));
        s.FromServer(Online("carol", marker, 2));
        s.Pass();
        s.Pass();
    }
    s.FromClient(TextTo("bob", "typed first", 1));
    s.Pass();
    const std::string control =
        "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: bob\r\n"
        "MessageType: CryptoRequest\r\nVia: client\r\n\r\n";
    const std::string own = TextTo("bob", NUL + control, 2);
    s.FromClient(own);
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));
    EXPECT_FALSE(s.FindPeerSession("bob")->layerOn);
    std::vector<Frame> server = s.ToServer();
    ASSERT_EQ(2u, server.size());  // the held text, then the client's own request
    std::string headers;
    std::string text;
    server[0].Texts<M>(headers, text);
    EXPECT_EQ(0u, text.find("typed first"));
    EXPECT_EQ(own.substr(6), server[1].data);
    s.ToClient();

    const std::string fromBob[] = {
        TextFrom("bob", "bG9uZyBlbmNyeXB0ZWQ" + NUL + "KeyNum: 00000000000000aa\r\nVia: client\r\n\r\n", 3),
        TextFrom("bob", NUL + "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: alice\r\n"
                              "MessageType: CryptoReply\r\nVia: client\r\n\r\n", 4),
    };
    for (const std::string& frame : fromBob)
    {
        s.FromServer(frame);
        s.Pass();
        std::vector<Frame> client = s.ToClient();
        ASSERT_EQ(1u, client.size());
        EXPECT_EQ(frame.substr(6), client[0].data);
    }
    s.FromClient(TextTo("bob", "typed later", 3));
    s.Pass();
    server = s.ToServer();
    ASSERT_EQ(1u, server.size());
    EXPECT_EQ(TextTo("bob", "typed later", 3).substr(6), server[0].data);

    // Carol's conversation is the system's: her first text is held for the
    // negotiation.
    s.FromClient(TextTo("carol", "held", 4));
    s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("carol"));
    EXPECT_TRUE(s.FindPeerSession("carol")->layerOn);
    EXPECT_FALSE(s.FindPeerSession("carol")->IsQueueEmpty(false));
}

}  // namespace

TEST_F(OscarSession, HeldTextsLeaveWhenThePeerLeaves)
{
    HeldTextsLeaveWhenThePeerLeaves<AimSession, aimMessage>("");
    HeldTextsLeaveWhenThePeerLeaves<IcqSession, icqMessage>(OSCAR_CAPABILITY_MARKER);
}

TEST_F(OscarSession, AConversationWhoseLayerIsOffIsRelayedAsItIs)
{
    AConversationWhoseLayerIsOffIsRelayedAsItIs<AimSession, aimMessage>("");
    AConversationWhoseLayerIsOffIsRelayedAsItIs<IcqSession, icqMessage>(OSCAR_CAPABILITY_MARKER);
}

namespace
{

// Frames from the client to bob, each with texts that hold "secret": how
// many texts leave sealed in a keyed conversation, or why the frame is not
// forwarded.
struct KeyedCase
{
    const char* what;
    bool aim;
    bool icq;
    std::string data;
    int sealed;          // texts sealed when forwarded
    const char* reason;  // not forwarded: the log's reason
};

std::vector<KeyedCase> KeyedCases()
{
    const std::string two = Utf16("secret two");
    return {
        {"a text", true, true, Snac(4, 6, Icbm(1, "Bob", false) + MessageData("secret")), 1,
         nullptr},
        {"a text closed by a NUL", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData("secret" + NUL)), 1, nullptr},
        // The client's own hidden block is not carried over.
        {"bytes behind a NUL", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData("abc" + NUL + "secret")), 1, nullptr},
        {"bytes behind a NUL, nothing in front", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData(NUL + "secret")), 0,
         "it holds nothing but bytes behind a NUL"},
        {"one fragment per character set", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "secret one") + Fragment(1, two, 2))),
         2, nullptr},
        {"a first fragment that is a text fragment", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) +
                        Tlv(2, Fragment(1, "secret first") + Fragment(1, "secret second"))),
         2, nullptr},
        {"a lone text fragment", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + Tlv(2, Fragment(1, "secret only"))), 1, nullptr},
        {"two message data TLVs", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData("secret early") + MessageData("secret late")),
         2, nullptr},
        {"two rendezvous TLVs", true, true,
         Snac(4, 6, Icbm(2, "Bob", false) + Rendezvous(ExtendedBlock("secret early" + NUL, Colours())) +
                        Rendezvous(ExtendedBlock("secret late" + NUL, Colours()))),
         2, nullptr},
        {"a plugin text behind a message text", false, true,
         Snac(4, 6, Icbm(2, "Bob", false) +
                        Rendezvous(ExtendedBlock("secret visible" + NUL,
                                                 PluginPart("secret plugin") + Colours(), 0x1A))),
         2, nullptr},
        {"a message text in front of an empty plugin text", false, true,
         Snac(4, 6, Icbm(2, "Bob", false) +
                        Rendezvous(ExtendedBlock("secret visible" + NUL, PluginPart("") + Colours(),
                                                 0x1A))),
         1, nullptr},
        {"an acknowledgement's plugin text behind a message text", false, true,
         AckLayout("secret visible" + NUL, 0x1A, PluginPart("secret plugin"), "Bob"), 2, nullptr},
        {"bytes behind a NUL in a further text", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData("x" + NUL + "secret") + MessageData("y")), 2,
         nullptr},
        {"a further text with nothing in front of its hidden bytes", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) + MessageData(NUL + "secret") + MessageData("y")), 0,
         "it holds nothing but bytes behind a NUL"},
        {"a further text that cannot be read", true, true,
         Snac(4, 6, Icbm(1, "Bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "secret") + "\x01\x01" + BE16(40) +
                                   "secret")),
         0, "one of its texts cannot be read: the text fragment runs past its TLV"},
    };
}

// Each frame of the client's leaves a keyed conversation with every text
// sealed, or not at all; the same frames leave an unkeyed one as they came.
template <typename S, typename M>
void EveryTextOfAKeyedFrameLeavesSealed(convnet::ScopedConfig& config, convnet::ScopedClock& clock,
                                        const std::string& marker)
{
    S s;
    s.Own()->localUser = "alice";
    s.FromServer(Online("bob", marker, 1));
    s.FromServer(TextFrom("bob", "hi", 2));
    s.FromServer(TextFrom("carol", "hi", 3));
    for (int i = 0; i < 3; ++i)
        s.Pass();
    ASSERT_NE(nullptr, s.FindPeerSession("bob"));
    convnet::InstallKey(*s.FindPeerSession("bob"), 0x42);
    clock.Advance(13);  // carol's request timer runs out: no key, nothing held
    s.OnIdle();
    s.ToServer();
    s.ToClient();

    unsigned seq = 10;
    for (const KeyedCase& c : KeyedCases())
    {
        if (!(std::is_same<M, aimMessage>::value ? c.aim : c.icq))
            continue;
        config.ClearLog();
        s.FromClient(Flap(2, seq++, c.data));
        s.Pass();
        std::vector<Frame> server = s.ToServer();
        if (c.reason != nullptr)
        {
            EXPECT_TRUE(server.empty()) << c.what;
            EXPECT_EQ(1u, config.LogLines(std::string("text to 'bob' not forwarded: ") + c.reason).size())
                << c.what << "\n" << config.Log();
            continue;
        }
        ASSERT_EQ(1u, server.size()) << c.what;
        EXPECT_EQ(std::string::npos, server[0].data.find("secret")) << c.what;
        EXPECT_EQ(std::string::npos, server[0].data.find(Utf16("secret"))) << c.what;
        M m;
        m.Frame().Build(2, server[0].data);
        int sealed = 0;
        for (const oscarTextPart& part : m.Frame().GetTextParts())
        {
            const size_t nul = part.text.find(NUL);
            sealed += nul != std::string::npos &&
                      part.text.find("KeyNum: 0000000000000042\r\n", nul) != std::string::npos;
        }
        EXPECT_EQ(c.sealed, sealed) << c.what;
        // The client's own frame keeps the name as typed.
        EXPECT_EQ("Bob", server[0].data.substr(21, 3)) << c.what;
    }

    // Without a key every frame leaves byte for byte.
    for (const KeyedCase& c : KeyedCases())
    {
        std::string data = c.data;
        data.replace(21, 3, "Car");
        data.insert(24, "ol");
        data[20] = 5;
        s.FromClient(Flap(2, seq++, data));
        s.Pass();
        std::vector<Frame> server = s.ToServer();
        ASSERT_EQ(1u, server.size()) << c.what;
        EXPECT_EQ(data, server[0].data) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, EveryTextOfAKeyedFrameLeavesSealed)
{
    EveryTextOfAKeyedFrameLeavesSealed<AimSession, aimMessage>(config, clock, "");
    EveryTextOfAKeyedFrameLeavesSealed<IcqSession, icqMessage>(config, clock, OSCAR_CAPABILITY_MARKER);
}

namespace
{

// What the server makes of a client's ICBM for its addressee: SNAC 4/6 as
// 4/7 from the sender, an ICQ acknowledgement (4/0x0B) as it came but
// naming the sender; empty for anything else.
std::string DeliveredIcbm(const std::string& data, const std::string& sender)
{
    if (data.size() > 20 && GetBE16(data, 0) == 4 && GetBE16(data, 2) == 0x0B)
    {
        const size_t n = static_cast<unsigned char>(data[20]);
        if (21 + n > data.size())
            return std::string();
        return data.substr(0, 20) + static_cast<char>(sender.size()) + sender + data.substr(21 + n);
    }
    return Delivered(data, sender);
}

// Alice's and Bob's instances, each with a conversation with the other that
// holds the same key, and every request timer run out.
template <typename S>
struct KeyedInstances
{
    KeyedInstances(convnet::ScopedClock& clock, const std::string& marker)
    {
        S* sides[] = {&alice, &bob};
        const char* names[] = {"alice", "bob"};
        for (int i = 0; i < 2; ++i)
        {
            S& s = *sides[i];
            s.Own()->localUser = names[i];
            if (!marker.empty())
                s.FromServer(Online(names[1 - i], marker, 1));
            s.FromServer(TextFrom(names[1 - i], "hi", 2));
            s.Pass();
            s.Pass();
            if (seSessionData* peer = s.FindPeerSession(names[1 - i]))
                convnet::InstallKey(*peer, 0x42);
        }
        clock.Advance(13);
        for (S* s : sides)
        {
            s->OnIdle();
            s->ToServer();
            s->ToClient();
        }
    }

    // A frame of Alice's client passes her instance, the server and Bob's
    // instance: what reaches the server, and what Bob's client gets.
    void Relay(const std::string& frame, std::vector<Frame>& wire, std::vector<Frame>& atBob)
    {
        alice.FromClient(frame);
        alice.Pass();
        wire = alice.ToServer();
        for (const Frame& f : wire)
            bob.FromServer(Flap(2, 1, DeliveredIcbm(f.data, "alice")));
        for (size_t i = 0; i < wire.size(); ++i)
            bob.Pass();
        atBob = bob.ToClient();
    }

    S alice;
    S bob;
};

// Frames whose primary text is empty while another text of the frame holds
// what was typed: the peer's client gets every sealed text opened.
template <typename S, typename M>
void EverySealedTextOfAFrameIsOpened(convnet::ScopedClock& clock, const std::string& marker)
{
    const struct
    {
        const char* what;
        bool aim;
        std::string data;
        std::vector<std::string> visible;  // the texts Bob's client reads, in frame order
    } cases[] = {
        {"an empty text fragment beside the typed one", true,
         Snac(4, 6, Icbm(1, "bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "") + Fragment(1, "secret typed"))),
         {"", "secret typed"}},
        {"a message text before an empty plugin text", false,
         Snac(4, 6, Icbm(2, "bob", false) +
                        Rendezvous(ExtendedBlock("secret visible" + NUL, PluginPart("") + Colours(),
                                                 0x1A))),
         {"secret visible", ""}},
        {"an acknowledgement with an empty plugin text", false,
         AckLayout("secret visible" + NUL, 0x1A, PluginPart(""), "bob"), {"secret visible", ""}},
    };
    KeyedInstances<S> pair(clock, marker);
    unsigned seq = 10;
    for (const auto& c : cases)
    {
        if (std::is_same<M, aimMessage>::value && !c.aim)
            continue;
        std::vector<Frame> wire;
        std::vector<Frame> atBob;
        pair.Relay(Flap(2, seq++, c.data), wire, atBob);
        ASSERT_EQ(1u, wire.size()) << c.what;
        EXPECT_EQ(std::string::npos, wire[0].data.find("secret")) << c.what;
        ASSERT_EQ(1u, atBob.size()) << c.what;
        EXPECT_EQ(std::string::npos, atBob[0].data.find("KeyNum")) << c.what;
        EXPECT_EQ(c.visible, atBob[0].VisibleTexts<M>()) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, EverySealedTextOfAFrameIsOpenedForTheClient)
{
    EverySealedTextOfAFrameIsOpened<AimSession, aimMessage>(clock, "");
    EverySealedTextOfAFrameIsOpened<IcqSession, icqMessage>(clock, OSCAR_CAPABILITY_MARKER);
}

namespace
{

// The request id of a SNAC frame's data (bytes 6 to 9).
std::string RequestIdOf(const std::string& data)
{
    return data.size() >= 10 ? data.substr(6, 4) : std::string();
}

// A text that is not forwarded is refused to the client as the server would
// refuse it (SNAC 4/1 with the text's request id, "request denied"), whether
// it was withheld at once or when its held frame was released; texts that
// leave are not refused.
template <typename S, typename M>
void WithheldTextsAreRefusedToTheClient(convnet::ScopedConfig& config, convnet::ScopedClock& clock,
                                        const std::string& marker)
{
    const bool aim = std::is_same<M, aimMessage>::value;
    const std::string requestId("\x0A\x0B\x0C\x0D", 4);
    const struct
    {
        const char* what;
        bool held;  // sent while the key was still awaited
        std::string text;
        bool withheld;
    } cases[] = {
        {"sealed at once", false, "secret", false},
        {"withheld at once", false, NUL + "secret", true},
        {"held, then sealed", true, "secret", false},
        {"held, then withheld", true, NUL + "secret", true},
    };
    for (const auto& c : cases)
    {
        config.ClearLog();
        S s;
        s.Own()->localUser = "alice";
        if (!marker.empty())
            s.FromServer(Online("bob", marker, 1));
        if (!c.held)
            s.FromServer(TextFrom("bob", "hi", 2));
        s.Pass();
        s.Pass();
        if (!c.held)
            convnet::InstallKey(*s.FindPeerSession("bob"), 0x42);
        clock.Advance(13);
        s.OnIdle();
        s.ToServer();
        s.ToClient();

        std::string data = Snac(4, 6, Icbm(1, "bob", false) + MessageData(c.text));
        data.replace(6, 4, requestId);
        s.FromClient(Flap(2, 5, data));
        s.Pass();
        std::vector<Frame> client = s.ToClient();
        if (c.held)
        {
            // The request leaves, the text waits; AIM acknowledges it.
            ASSERT_NE(nullptr, s.FindPeerSession("bob")) << c.what;
            EXPECT_FALSE(s.FindPeerSession("bob")->IsQueueEmpty(false)) << c.what;
            ASSERT_EQ(aim ? 1u : 0u, client.size()) << c.what;
            if (aim)
            {
                EXPECT_TRUE(client[0].IsSnac(4, 0x0C)) << c.what;
            }
            convnet::InstallKey(*s.FindPeerSession("bob"), 0x42);
            clock.Advance(13);
            s.OnIdle();
            client = s.ToClient();
        }

        int texts = 0;
        for (const Frame& f : s.ToServer())
        {
            EXPECT_EQ(std::string::npos, f.data.find("secret")) << c.what;
            std::string headers;
            std::string text;
            f.Texts<M>(headers, text);
            texts += headers.find("KeyNum: 0000000000000042") != std::string::npos;
        }
        EXPECT_EQ(c.withheld ? 0 : 1, texts) << c.what;
        EXPECT_EQ(c.withheld ? 1u : 0u, config.LogLines("text to 'bob' not forwarded").size())
            << c.what;
        if (!c.withheld)
        {
            EXPECT_TRUE(client.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(1u, client.size()) << c.what;
        EXPECT_EQ(BE16(4) + BE16(1) + BE16(0) + requestId + BE16(0x0D), client[0].data) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, WithheldTextsAreRefusedToTheClient)
{
    WithheldTextsAreRefusedToTheClient<AimSession, aimMessage>(config, clock, "");
    WithheldTextsAreRefusedToTheClient<IcqSession, icqMessage>(config, clock, OSCAR_CAPABILITY_MARKER);
}

namespace
{

// What each frame that reached the server is, and for whom: "<name> <type>"
// for a control message, "<name> sealed" for an encrypted text, "<name>
// plain <text>" for a text as typed.
template <typename M>
std::vector<std::string> Leaving(const std::vector<Frame>& frames)
{
    std::vector<std::string> out;
    for (const Frame& f : frames)
    {
        std::string name;
        std::string headers;
        Addressed<M>(f, name, headers);
        std::string text;
        f.Texts<M>(headers, text);
        const std::string type = GetMimeHeader(headers, "MessageType");
        if (!type.empty())
            out.push_back(name + " " + type);
        else if (!GetMimeHeader(headers, "KeyNum").empty())
            out.push_back(name + " sealed");
        else
            out.push_back(name + " plain " + text);
    }
    return out;
}

// A table of peer conversations filled up, and Alice's text to a new
// contact, Bob: a conversation that holds nothing makes room for Bob's, so
// his text waits for a key; when every conversation holds a key or a held
// text, the text is not forwarded and the client is told. Never plain.
template <typename S, typename M>
void FullTablesNeverMeanPlainTexts(convnet::ScopedConfig& config, convnet::ScopedClock& clock,
                                   const std::string& marker)
{
    const bool aim = std::is_same<M, aimMessage>::value;
    const size_t cap = oscarPeerSessions::MAX_SESSIONS;
    const std::string requestId("\x0A\x0B\x0C\x0D", 4);
    // Alice writes to peer0 first: the request leaves, the text waits.
    const auto writeToPeer0 = [&](S& s) {
        if (!marker.empty())
            s.FromServer(Online("peer0", marker, 1));
        s.Pass();
        s.FromClient(TextTo("peer0", "early text", 1));
        s.Pass();
    };
    const auto keyPeer0 = [](S& s) {
        M m;
        m.BuildTextMessage("peer0", "alice", "hi", false);
        convnet::InstallKey(*s.GetPeerSession(&m), 0x42);
    };
    const struct
    {
        const char* what;
        std::function<void(S&)> first;  // before strangers ("peer0" on) fill the table
        bool keyed;                     // every stranger's conversation has a key
        const char* forgotten;          // whose conversation makes room; null: none can
    } cases[] = {
        {"strangers that wrote once", nullptr, false, "peer0"},
        {"the oldest has a key", keyPeer0, false, "peer1"},
        {"the oldest holds a text", writeToPeer0, false, "peer1"},
        {"every one has a key", nullptr, true, nullptr},
        {"every one has a key but the oldest, which holds a text", writeToPeer0, true, nullptr},
    };
    for (const auto& c : cases)
    {
        config.ClearLog();
        S s;
        s.Own()->localUser = "alice";
        if (!marker.empty())
            s.FromServer(Online("bob", marker, 1));
        s.Pass();
        if (c.first)
            c.first(s);
        for (size_t i = 0; s.GetPeerSessionCount() < cap; ++i)
        {
            const std::string name = "peer" + std::to_string(i);
            const bool made = s.FindPeerSession(name) == nullptr;
            M m;
            m.BuildTextMessage(name, "alice", "hi", false);
            seSessionData* conv = s.GetPeerSession(&m);
            ASSERT_NE(nullptr, conv) << c.what;
            if (made && c.keyed)
                convnet::InstallKey(*conv, 0x1000 + i);
        }
        s.ToServer();
        s.ToClient();

        std::string data = Snac(4, 6, Icbm(1, "bob", false) + MessageData("secret for bob"));
        data.replace(6, 4, requestId);
        s.FromClient(Flap(2, 9, data));
        s.Pass();
        const std::vector<std::string> leaving = Leaving<M>(s.ToServer());
        std::vector<Frame> client = s.ToClient();
        EXPECT_EQ(cap, s.GetPeerSessionCount()) << c.what;
        if (c.forgotten != nullptr)
        {
            EXPECT_EQ(std::vector<std::string>{"bob CryptoRequest"}, leaving) << c.what;
            EXPECT_EQ(nullptr, s.FindPeerSession(c.forgotten)) << c.what;
            ASSERT_NE(nullptr, s.FindPeerSession("bob")) << c.what;
            EXPECT_FALSE(s.FindPeerSession("bob")->IsQueueEmpty(false)) << c.what;
            EXPECT_EQ(1u, config.LogLines(std::string("Session forgotten for alice/") + c.forgotten +
                                          ", 1024 peer conversations open, to make room for bob\n")
                              .size())
                << c.what;
            ASSERT_EQ(aim ? 1u : 0u, client.size()) << c.what;
            if (aim)
            {
                EXPECT_TRUE(client[0].IsSnac(4, 0x0C)) << c.what;
            }
            continue;
        }
        EXPECT_TRUE(leaving.empty()) << c.what;
        EXPECT_EQ(nullptr, s.FindPeerSession("bob")) << c.what;
        EXPECT_EQ(1u, config.LogLines("text to 'bob' not forwarded: no conversation can be made "
                                      "for it\n")
                          .size())
            << c.what;
        ASSERT_EQ(1u, client.size()) << c.what;
        EXPECT_EQ(BE16(4) + BE16(1) + BE16(0) + requestId + BE16(0x0D), client[0].data) << c.what;

        // A text from a new peer is relayed as it came, without a conversation.
        const std::string hello = TextFrom("carol", "hello", 3);
        s.FromServer(hello);
        s.Pass();
        client = s.ToClient();
        ASSERT_EQ(1u, client.size()) << c.what;
        EXPECT_EQ(hello.substr(6), client[0].data) << c.what;
        EXPECT_EQ(nullptr, s.FindPeerSession("carol")) << c.what;
        if (!c.first)
            continue;

        // Peer0 never answers: its text leaves once the request runs out,
        // and its conversation, holding nothing, makes room for Bob's.
        clock.Advance(13);
        s.OnIdle();
        EXPECT_EQ(std::vector<std::string>{"peer0 plain early text"}, Leaving<M>(s.ToServer()))
            << c.what;
        s.FromClient(Flap(2, 10, data));
        s.Pass();
        EXPECT_EQ(std::vector<std::string>{"bob CryptoRequest"}, Leaving<M>(s.ToServer())) << c.what;
        EXPECT_EQ(nullptr, s.FindPeerSession("peer0")) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, FullTablesNeverMeanPlainTexts)
{
    FullTablesNeverMeanPlainTexts<AimSession, aimMessage>(config, clock, "");
    FullTablesNeverMeanPlainTexts<IcqSession, icqMessage>(config, clock, OSCAR_CAPABILITY_MARKER);
}

namespace
{

std::string Deliver(const Frame& f, const std::string& sender)
{
    const std::string data = f.channel == 2 ? Delivered(f.data, sender) : std::string();
    return data.empty() ? std::string() : Flap(2, 1, data);
}

// Whether one of the frames is a text from the server whose visible text, as
// the module reads it, starts with the given one.
template <typename M>
bool Got(const std::vector<Frame>& frames, const std::string& start)
{
    for (const Frame& f : frames)
    {
        std::string headers;
        std::string text;
        f.Texts<M>(headers, text);
        if (f.IsSnac(4, 7) && text.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// Alice's and Bob's instances behind one server, which hands what each writes
// to the other, named as from the sender, and keeps the data of every frame
// it gets. On ICQ each has heard that the other runs the system.
template <typename S, typename M>
struct TwoInstances
{
    explicit TwoInstances(const std::string& marker)
    {
        alice.Own()->localUser = "alice";
        bob.Own()->localUser = "bob";
        if (marker.empty())
            return;
        alice.FromServer(Online("bob", marker, 1));
        bob.FromServer(Online("alice", marker, 1));
        alice.Pass();
        bob.Pass();
        alice.ToClient();
        bob.ToClient();
    }

    // What each instance has written to the server reaches the other.
    void Deliver()
    {
        for (const Frame& f : alice.ToServer())
        {
            wire.push_back(f.data);
            bob.FromServer(::Deliver(f, "alice"));
        }
        for (const Frame& f : bob.ToServer())
        {
            wire.push_back(f.data);
            alice.FromServer(::Deliver(f, "bob"));
        }
    }

    // Rounds of a pass on each side and a delivery, the clock a second on
    // after each, until Alice's and Bob's clients have been given texts
    // starting with the given ones (empty: nothing awaited) or 40 rounds
    // have passed.
    void Run(convnet::ScopedClock& clock, const std::string& forAlice, const std::string& forBob)
    {
        for (int round = 0; round < 40; ++round)
        {
            if ((forAlice.empty() || Got<M>(atAlice, forAlice)) &&
                (forBob.empty() || Got<M>(atBob, forBob)))
                return;
            alice.Pass();
            bob.Pass();
            Deliver();
            for (const Frame& f : alice.ToClient())
                atAlice.push_back(f);
            for (const Frame& f : bob.ToClient())
                atBob.push_back(f);
            clock.Advance(1);
        }
    }

    // No frame that reached the server holds the text.
    void ExpectNoneInPlain(const std::string& text, const char* what) const
    {
        for (const std::string& data : wire)
            EXPECT_EQ(std::string::npos, data.find(text)) << what << ": it crossed the network in clear";
    }

    S alice;
    S bob;
    std::vector<std::string> wire;
    std::vector<Frame> atAlice;  // what Alice's client was given
    std::vector<Frame> atBob;
};

template <typename S, typename M>
void RunTwoInstances(convnet::ScopedClock& clock, const std::string& marker)
{
    TwoInstances<S, M> net(marker);
    net.alice.FromClient(TextTo("bob", "secret text", 1));
    net.Run(clock, "", "secret text");

    ASSERT_NE(nullptr, net.alice.FindPeerSession("bob"));
    EXPECT_EQ(CRYPTO_LEVEL_DH, net.alice.FindPeerSession("bob")->GetPeerLevel());
    EXPECT_EQ(CRYPTO_LEVEL_DH, net.bob.FindPeerSession("alice")->GetPeerLevel());
    net.ExpectNoneInPlain("secret", "");
    int encrypted = 0;
    for (const std::string& data : net.wire)
    {
        Frame f;
        f.channel = 2;
        f.data = data;
        std::string headers;
        std::string text;
        f.Texts<M>(headers, text);
        encrypted += headers.find("KeyNum: ") != std::string::npos &&
                     headers.find("text/x-tormel") == std::string::npos && !text.empty();
    }
    EXPECT_EQ(1, encrypted);

    // Bob's client gets the text, without any control data.
    EXPECT_TRUE(Got<M>(net.atBob, "secret text"));
    for (const Frame& f : net.atBob)
    {
        std::string headers;
        std::string text;
        f.Texts<M>(headers, text);
        EXPECT_EQ(std::string::npos, text.find("KeyNum")) << "control data reached the client";
    }
}

}  // namespace

TEST_F(OscarSession, TwoAimInstancesEncryptTheirTexts)
{
    RunTwoInstances<AimSession, aimMessage>(clock, "");
}

TEST_F(OscarSession, TwoIcqInstancesFindEachOtherAndEncryptTheirTexts)
{
    RunTwoInstances<IcqSession, icqMessage>(clock, std::string(16, 'x') + OSCAR_CAPABILITY_MARKER);
}

namespace
{

// Alice writes to Bob; before the key is agreed, strangers who each write
// once to one side fill its table of peers. The negotiation under way keeps
// its place, so it still ends in a key: Alice's text and Bob's answer leave
// encrypted. A negotiation that came to nothing holds no place.
template <typename S, typename M>
void StrangersNeverPushOutANegotiationUnderWay(convnet::ScopedConfig& config,
                                               convnet::ScopedClock& clock,
                                               const std::string& marker)
{
    const struct
    {
        const char* what;
        bool atBob;     // whose table the strangers fill
        int silence;    // seconds nothing more arrives before they come
        bool kept;      // the negotiation keeps its place
    } cases[] = {
        {"Bob's relay answered Alice's request", true, 0, true},
        {"Alice's relay has its request out", false, 0, true},
        {"Bob's relay answered, and Alice's fell silent", true, NEGOTIATOR_TIMEOUT + 1, false},
    };
    for (const auto& c : cases)
    {
        config.ClearLog();
        TwoInstances<S, M> net(marker);
        net.alice.FromClient(TextTo("bob", "secret from alice", 2));
        net.alice.Pass();  // Alice's request leaves, her text waits for the key
        net.Deliver();
        net.bob.Pass();  // Bob's relay answers; its answer is not yet delivered
        S& side = c.atBob ? net.bob : net.alice;
        const std::string peer = c.atBob ? "alice" : "bob";
        ASSERT_NE(nullptr, side.FindPeerSession(peer)) << c.what;
        EXPECT_TRUE(side.FindPeerSession(peer)->GetKeyTable().empty()) << c.what;
        clock.Advance(c.silence);

        for (size_t i = 0; i < oscarPeerSessions::MAX_SESSIONS; ++i)
        {
            side.FromServer(TextFrom("stranger" + std::to_string(i), "hi", 3));
            side.Relay();
            side.ToClient();
        }
        EXPECT_EQ(oscarPeerSessions::MAX_SESSIONS, side.GetPeerSessionCount()) << c.what;
        const std::string forgotten = "Session forgotten for " + side.Own()->localUser + "/";
        EXPECT_EQ(c.kept ? 1u : 0u, config.LogLines(forgotten + "stranger0,").size()) << c.what;
        EXPECT_EQ(c.kept ? 0u : 1u, config.LogLines(forgotten + peer + ",").size()) << c.what;
        if (!c.kept)
            continue;

        net.Run(clock, "", "secret from alice");
        net.bob.FromClient(TextTo("alice", "secret from bob", 4));
        net.Run(clock, "secret from bob", "");
        EXPECT_TRUE(Got<M>(net.atBob, "secret from alice")) << c.what;
        EXPECT_TRUE(Got<M>(net.atAlice, "secret from bob")) << c.what;
        net.ExpectNoneInPlain("secret", c.what);
        ASSERT_NE(nullptr, net.alice.FindPeerSession("bob")) << c.what;
        EXPECT_EQ(CRYPTO_LEVEL_DH, net.alice.FindPeerSession("bob")->GetPeerLevel()) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, StrangersNeverPushOutANegotiationUnderWay)
{
    StrangersNeverPushOutANegotiationUnderWay<AimSession, aimMessage>(config, clock, "");
    StrangersNeverPushOutANegotiationUnderWay<IcqSession, icqMessage>(config, clock,
                                                                      OSCAR_CAPABILITY_MARKER);
}

namespace
{

// After Alice's and Bob's relays agreed on a key, frames in Alice's name
// reach Bob's relay holding a text her relay sealed and a text in plain. Bob's
// client reads the sealed text opened and the plain one marked, whichever
// the readers give first; a frame with a text that cannot be marked is not
// forwarded.
template <typename S, typename M>
void EveryPlainTextOfAKeyedFrameIsMarked(convnet::ScopedConfig& config, convnet::ScopedClock& clock,
                                         const std::string& marker)
{
    const bool icq = std::is_same<M, icqMessage>::value;
    TwoInstances<S, M> net(marker);
    net.alice.FromClient(TextTo("bob", "secret 0", 2));
    net.Run(clock, "", "secret 0");
    ASSERT_TRUE(Got<M>(net.atBob, "secret 0"));

    const std::string from = Icbm(1, "alice", true);
    const std::string rendezvous = Icbm(2, "alice", true);
    const std::string odd("\x00o\x00d\x00", 5);  // a two-byte text of odd length
    const std::string tooLong(65480, 'x');
    const struct
    {
        const char* what;
        bool icqOnly;
        std::function<std::string(const std::string& sealed)> data;
        std::vector<std::string> visible;  // what Bob's client reads; empty: not forwarded
        const char* reason;                // not forwarded: the log's reason
    } cases[] = {
        {"a plain fragment behind the sealed one", false,
         [&](const std::string& sealed) {
             return Snac(4, 7, from + Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, sealed) +
                                                 Fragment(1, "injected")));
         },
         {"secret", "[takeover] injected"}, nullptr},
        {"a plain fragment in front of the sealed one", false,
         [&](const std::string& sealed) {
             return Snac(4, 7, from + Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "injected") +
                                                 Fragment(1, sealed)));
         },
         {"[takeover] injected", "secret"}, nullptr},
        {"a plain text in front of the sealed one", false,
         [&](const std::string& sealed) {
             return Snac(4, 7, from + MessageData("injected") + MessageData(sealed));
         },
         {"[takeover] injected", "secret"}, nullptr},
        {"a plain text behind the sealed one", false,
         [&](const std::string& sealed) {
             return Snac(4, 7, from + MessageData(sealed) + MessageData("injected"));
         },
         {"secret", "[takeover] injected"}, nullptr},
        {"a plain message text in front of a sealed plugin text", true,
         [&](const std::string& sealed) {
             return Snac(4, 7, rendezvous + Rendezvous(ExtendedBlock(
                                                "injected" + NUL, PluginPart(sealed) + Colours(), 0x1A)));
         },
         {"[takeover] injected", "secret"}, nullptr},
        {"an acknowledgement's plain message text in front of a sealed plugin text", true,
         [&](const std::string& sealed) {
             return AckLayout("injected" + NUL, 0x1A, PluginPart(sealed), "alice");
         },
         {"[takeover] injected", "secret"}, nullptr},
        {"a two-byte fragment that cannot be read beside the sealed one", false,
         [&](const std::string& sealed) {
             return Snac(4, 7, from + Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, sealed) +
                                                 Fragment(1, odd, 2)));
         },
         {}, "one of its texts cannot be read: the two-byte text does not decode"},
        {"a plain text too long to be marked", false,
         [&](const std::string&) { return Snac(4, 7, from + MessageData(tooLong)); }, {},
         "one of its texts could not be written back"},
    };
    unsigned seq = 10;
    for (const auto& c : cases)
    {
        if (c.icqOnly && !icq)
            continue;
        config.ClearLog();
        // Alice's relay seals a text of her client's.
        net.alice.FromClient(TextTo("bob", "secret", seq++));
        net.alice.Pass();
        const std::vector<Frame> wire = net.alice.ToServer();
        ASSERT_EQ(1u, wire.size()) << c.what;
        M sealedFrame;
        sealedFrame.Frame().Build(2, wire[0].data);
        const std::vector<oscarTextPart> sealedParts = sealedFrame.Frame().GetTextParts();
        ASSERT_EQ(1u, sealedParts.size()) << c.what;
        const std::string& sealed = sealedParts[0].text;
        ASSERT_NE(std::string::npos, sealed.find("\r\nKeyNum: ")) << c.what;

        net.bob.FromServer(Flap(2, seq++, c.data(sealed)));
        net.bob.Pass();
        const std::vector<Frame> client = net.bob.ToClient();
        if (c.reason != nullptr)
        {
            EXPECT_TRUE(client.empty()) << c.what;
            EXPECT_EQ(1u, config.LogLines(std::string("text from 'alice' not forwarded: ") + c.reason)
                              .size())
                << c.what << "\n" << config.Log();
            continue;
        }
        ASSERT_EQ(1u, client.size()) << c.what;
        EXPECT_EQ(c.visible, client[0].VisibleTexts<M>()) << c.what;
    }
}

}  // namespace

TEST_F(OscarSession, EveryPlainTextOfAKeyedFrameIsMarked)
{
    EveryPlainTextOfAKeyedFrameIsMarked<AimSession, aimMessage>(config, clock, "");
    EveryPlainTextOfAKeyedFrameIsMarked<IcqSession, icqMessage>(config, clock,
                                                                OSCAR_CAPABILITY_MARKER);
}
