// Whole MSN sessions on loopback: clients, the MSN listener and scripted
// notification and switchboard servers, among them two users of the system
// who negotiate a key through one switchboard.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convnet.h"
#include "engine/msn/msn_mainconnection.h"
#include "engine/msn/msn_message.h"
#include "engine/msn/msn_protocol.h"
#include "engine/msn/msn_sessionconnection.h"
#include "engine/testnet.h"
#include "tools/config.h"
#include "tools/socket.h"
#include "tools/timeout.h"

namespace
{

const uint32_t LOOPBACK = 0x7F000001;

struct Deleter
{
    void operator()(stThread* t) const { stThread::StopAndDelete(t); }
};

std::unique_ptr<stSocket> Dial(unsigned short port)
{
    std::unique_ptr<stSocket> s(new stSocket());
    s->SetTimeout(3);
    if (!s->Connect(stIPV4Address(LOOPBACK, port)))
        return nullptr;
    s->SetFlags(ST_SOCKET_WAITALL);
    return s;
}

bool Send(stSocket& s, const std::string& bytes)
{
    s.SetFlags(ST_SOCKET_WAITALL);
    s.Write(bytes.data(), bytes.size());
    return !s.Error() && s.LastCount() == bytes.size();
}

std::string Line(stSocket& s)
{
    std::string line;
    if (!ReadLine(s, line))
        return "";
    return line;
}

std::string Bytes(stSocket& s, size_t n)
{
    std::string out(n, '\0');
    s.SetFlags(ST_SOCKET_WAITALL);
    s.Read(&out[0], n);
    out.resize(s.LastCount());
    return out;
}

// The peer closed: a read ends without data within the socket's timeout.
bool Closed(stSocket& s)
{
    char c;
    s.SetFlags(ST_SOCKET_NONE);
    s.Read(&c, 1);
    return s.LastCount() == 0 && s.LastError() == ST_SOCKET_LOST;
}

// A SOCKS 4 connect request for 127.0.0.1:port; true when it was granted.
bool Socks4Connect(stSocket& s, unsigned short port)
{
    std::string request("\x04\x01", 2);
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    request += std::string("\x7F\x00\x00\x01", 4);
    request += std::string("me\0", 3);
    if (!Send(s, request))
        return false;
    std::string reply = Bytes(s, 8);
    return reply.size() == 8 && reply[1] == 90;
}

struct Server
{
    Server() { socket.Listen(stIPV4Address(LOOPBACK, 0)); }
    unsigned short Port()
    {
        stIPV4Address a;
        socket.GetLocal(a);
        return a.GetPort();
    }
    std::unique_ptr<stSocket> Accept()
    {
        std::unique_ptr<stSocket> s = socket.Accept(3000);
        if (s)
            s->SetTimeout(3);
        return s;
    }
    stServerSocket socket;
};

std::unique_ptr<msnMainConnection, Deleter> StartListener(int mode)
{
    std::unique_ptr<msnMainConnection, Deleter> listener(
        new msnMainConnection("127.0.0.1", 0, 0, mode));
    if (!listener->StartThread() ||
        !testnet::WaitUntil([&] { return listener->GetListeningPort() != 0; }))
        return nullptr;
    return listener;
}

}  // namespace

TEST(MsnFlow, Socks4SwitchboardJoinsItsNotificationSessionByCookie)
{
    testnet::ScopedConfig config;
    ASSERT_TRUE(config.loaded);
    Server notification, switchboard;
    auto listener = StartListener(MODE_SOCKS4);
    ASSERT_TRUE(listener);
    const unsigned short port = listener->GetListeningPort();

    // Notification-server connection.
    auto client = Dial(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Socks4Connect(*client, notification.Port()));
    auto ns = notification.Accept();
    ASSERT_TRUE(ns);
    ASSERT_TRUE(Send(*client, "VER 1 MSNP8 CVR0\r\n"));
    EXPECT_EQ("VER 1 MSNP8 CVR0\r\n", Line(*ns));
    ASSERT_TRUE(Send(*ns, "USR 2 OK Me@X.com Me 1 0\r\n"));
    EXPECT_EQ("USR 2 OK Me@X.com Me 1 0\r\n", Line(*client));
    const std::string ring = "RNG 11 127.0.0.1:" + std::to_string(switchboard.Port()) +
                             " CKI 555.666 bob@x.com Bob\r\n";
    ASSERT_TRUE(Send(*ns, ring));
    EXPECT_EQ(ring, Line(*client));  // SOCKS4: relayed unchanged
    ASSERT_TRUE(testnet::WaitUntil([&] { return listener->GetCKICount() == 1; }));

    // The switchboard connection names the cookie in its first line.
    auto chat = Dial(port);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(Socks4Connect(*chat, switchboard.Port()));
    auto sb = switchboard.Accept();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(Send(*chat, "ANS 1 me@x.com 555.666 11\r\n"));
    EXPECT_EQ("ANS 1 me@x.com 555.666 11\r\n", Line(*sb));
    EXPECT_EQ(0u, listener->GetCKICount());
    EXPECT_NE(std::string::npos,
              config.Log().find("*** New Session is matching CKI Entry: me@x.com 555.666 ***"));

    // The only peer leaves: the switchboard connection closes.
    ASSERT_TRUE(Send(*sb, "IRO 1 1 1 bob@x.com Bob\r\n"));
    EXPECT_EQ("IRO 1 1 1 bob@x.com Bob\r\n", Line(*chat));
    ASSERT_TRUE(Send(*sb, "BYE bob@x.com\r\n"));
    EXPECT_EQ("BYE bob@x.com\r\n", Line(*chat));
    EXPECT_TRUE(Closed(*chat));
    EXPECT_TRUE(Closed(*sb));

    // The cookie is used up: the same first line now closes the connection
    // without reaching the server.
    auto late = Dial(port);
    ASSERT_TRUE(late);
    ASSERT_TRUE(Socks4Connect(*late, switchboard.Port()));
    auto sb2 = switchboard.Accept();
    ASSERT_TRUE(sb2);
    ASSERT_TRUE(Send(*late, "ANS 1 me@x.com 555.666 11\r\n"));
    EXPECT_TRUE(Closed(*late));
    EXPECT_TRUE(Closed(*sb2));

    // The notification connection still works.
    ASSERT_TRUE(Send(*client, "CHG 3 NLN 0\r\n"));
    EXPECT_EQ("CHG 3 NLN 0\r\n", Line(*ns));
}

TEST(MsnFlow, DirectModeSpawnsASwitchboardSessionThatEndsWithItsParent)
{
    Server notification, switchboard;
    testnet::ScopedConfig config(
        "<msn><parameters><server>127.0.0.1:" + std::to_string(notification.Port()) +
        "</server></parameters></msn>"
        "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>");
    ASSERT_TRUE(config.loaded);
    auto listener = StartListener(MODE_DIRECT);
    ASSERT_TRUE(listener);

    auto client = Dial(listener->GetListeningPort());
    ASSERT_TRUE(client);
    auto ns = notification.Accept();
    ASSERT_TRUE(ns);
    ASSERT_TRUE(Send(*ns, "USR 2 OK me@x.com Me 1 0\r\n"));
    EXPECT_EQ("USR 2 OK me@x.com Me 1 0\r\n", Line(*client));

    // The client's own request passes; the server's answer is rewritten to a
    // listener of the system, the cookie kept.
    ASSERT_TRUE(Send(*client, "XFR 10 SB\r\n"));
    EXPECT_EQ("XFR 10 SB\r\n", Line(*ns));
    const std::string real = "127.0.0.1:" + std::to_string(switchboard.Port());
    ASSERT_TRUE(Send(*ns, "XFR 10 SB " + real + " CKI 17.18\r\n"));
    const std::string xfr = Line(*client);
    const std::string address = GetLineParam(xfr, 3);
    EXPECT_EQ("CKI", GetLineParam(xfr, 4));
    EXPECT_EQ("17.18", GetLineParam(xfr, 5));
    ASSERT_EQ(0u, address.find("127.0.0.1:"));
    ASSERT_NE(real, address);

    auto chat = Dial(static_cast<unsigned short>(std::stoi(address.substr(10))));
    ASSERT_TRUE(chat);
    auto sb = switchboard.Accept();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(Send(*chat, "USR 1 me@x.com 17.18\r\n"));
    EXPECT_EQ("USR 1 me@x.com 17.18\r\n", Line(*sb));

    // An invited peer joins: the encryption request leaves at once.
    ASSERT_TRUE(Send(*chat, "CAL 2 bob@x.com\r\n"));
    EXPECT_EQ("CAL 2 bob@x.com\r\n", Line(*sb));
    ASSERT_TRUE(Send(*sb, "JOI bob@x.com Bob\r\n"));
    EXPECT_EQ("JOI bob@x.com Bob\r\n", Line(*chat));
    const std::string request = Line(*sb);
    ASSERT_EQ(0u, request.find("MSG 0 N "));
    const int length = ParseMsnLength(GetLineParam(request, 3));
    ASSERT_GT(length, 0);
    const std::string text = Bytes(*sb, static_cast<size_t>(length));
    EXPECT_NE(std::string::npos, text.find("Content-Type: text/x-tormel\r\n"));
    EXPECT_NE(std::string::npos, text.find("Rcpt: bob@x.com\r\n"));
    EXPECT_NE(std::string::npos, text.find("MessageType: CryptoRequest\r\n"));

    // The notification session ends: it stops its switchboard session first.
    client.reset();
    EXPECT_TRUE(Closed(*ns));
    EXPECT_TRUE(Closed(*chat));
    EXPECT_TRUE(Closed(*sb));
}

TEST(MsnFlow, InvitationsFillingTheirBoundLeaveTheClientsOwnSwitchboardsTheirRoom)
{
    testnet::FlowClock clock;
    Server notification, switchboard;
    testnet::ScopedConfig config("<msn><parameters><server>127.0.0.1:" +
                                 std::to_string(notification.Port()) + "</server></parameters></msn>");
    ASSERT_TRUE(config.loaded);
    auto listener = StartListener(MODE_DIRECT);
    ASSERT_TRUE(listener);
    auto client = Dial(listener->GetListeningPort());
    ASSERT_TRUE(client);
    auto ns = notification.Accept();
    ASSERT_TRUE(ns);
    ASSERT_TRUE(Send(*ns, "USR 2 OK me@x.com Me 1 0\r\n"));
    ASSERT_EQ("USR 2 OK me@x.com Me 1 0\r\n", Line(*client));

    const std::string real = "127.0.0.1:" + std::to_string(switchboard.Port());
    const std::string local = "127.0.0.1:";
    const std::string status = "NLN NLN bob@x.com Bob 1\r\n";
    // What the client is given for a redirect line: the address it is sent
    // to, or the line that came instead.
    auto sentTo = [&](const std::string& line) {
        const std::string command = GetLineParam(line, 0);
        const std::string address = GetLineParam(line, command == "XFR" ? 3 : 2);
        const bool sent = (command == "XFR" || command == "RNG") && address.find(local) == 0 &&
                          address != real;
        return sent ? address : line;
    };
    // An invitation from a stranger, "mallory" unless named. The server sends
    // a status line after it, so that the client's next line tells whether it
    // came: "dropped" when not.
    auto invite = [&](int n, const std::string& from = "mallory") {
        if (!Send(*ns, "RNG " + std::to_string(n) + " " + real + " CKI 17." + std::to_string(n) +
                           " " + from + "@x.com " + from + "\r\n" + status))
            return std::string("not sent");
        const std::string first = Line(*client);
        if (first == status)
            return std::string("dropped");
        return Line(*client) == status ? sentTo(first) : "no status after: " + first;
    };
    // The client's own request, passed to the server, and what the client
    // is given for the server's answer.
    auto request = [&](int trid) {
        const std::string xfr = "XFR " + std::to_string(trid) + " SB\r\n";
        if (!Send(*client, xfr) || Line(*ns) != xfr ||
            !Send(*ns, "XFR " + std::to_string(trid) + " SB " + real + " CKI 18." + std::to_string(trid) +
                           "\r\n"))
            return std::string("not sent");
        return sentTo(Line(*client));
    };
    auto port = [&](const std::string& address) {
        return static_cast<unsigned short>(std::stoi(address.substr(local.size())));
    };

    // One stranger's invitations take no more than his share of the places:
    // another inviter's still come.
    std::vector<std::string> invited;
    const int share = msnSessionConnection::INVITER_SWITCHBOARD_CAP;
    for (int n = 0; n < share; ++n)
    {
        invited.push_back(invite(n));
        ASSERT_EQ(0u, invited.back().find(local)) << n << ": " << invited.back();
    }
    EXPECT_EQ("dropped", invite(90));
    EXPECT_EQ("dropped", invite(91, "MALLORY"));
    EXPECT_NE(std::string::npos,
              config.Log().find(std::to_string(share) + " switchboard sessions of invitations from "
                                "mallory@x.com open already, redirect to " + real + " dropped\n"));
    // Strangers together take every place invitations have; the client joins
    // the first chat and stays in it, the others wait for the client.
    for (int n = share; n < msnSessionConnection::INVITED_SWITCHBOARD_CAP; ++n)
    {
        invited.push_back(invite(n, "stranger" + std::to_string(n / share)));
        ASSERT_EQ(0u, invited.back().find(local)) << n << ": " << invited.back();
    }
    auto strangersChat = Dial(port(invited[0]));
    ASSERT_TRUE(strangersChat);
    auto strangersSb = switchboard.Accept();
    ASSERT_TRUE(strangersSb);
    ASSERT_TRUE(Send(*strangersChat, "ANS 1 me@x.com 17.0 0\r\n"));
    ASSERT_EQ("ANS 1 me@x.com 17.0 0\r\n", Line(*strangersSb));
    for (int n = 100; n < 103; ++n)
        EXPECT_EQ("dropped", invite(n, "friend"));
    EXPECT_NE(std::string::npos,
              config.Log().find(std::to_string(msnSessionConnection::INVITED_SWITCHBOARD_CAP) +
                                " switchboard sessions of invitations open already, redirect to " + real +
                                " dropped\n"));

    // The client's own request still gets its switchboard, and it works.
    const std::string own = request(1);
    ASSERT_EQ(0u, own.find(local)) << own;
    auto chat = Dial(port(own));
    ASSERT_TRUE(chat);
    auto sb = switchboard.Accept();
    ASSERT_TRUE(sb);
    ASSERT_TRUE(Send(*chat, "USR 1 me@x.com 18.1\r\n"));
    EXPECT_EQ("USR 1 me@x.com 18.1\r\n", Line(*sb));
    ASSERT_TRUE(Send(*sb, "USR 1 OK me@x.com Me\r\n"));
    EXPECT_EQ("USR 1 OK me@x.com Me\r\n", Line(*chat));
    ASSERT_TRUE(Send(*chat, "CAL 2 bob@x.com\r\n"));
    EXPECT_EQ("CAL 2 bob@x.com\r\n", Line(*sb));

    // The client's own requests have a bound of their own. Past it the
    // client hears that its request failed, under its transaction id, and
    // no session is left waiting for it.
    for (int trid = 2; trid <= msnSessionConnection::OWN_SWITCHBOARD_CAP; ++trid)
        ASSERT_EQ(0u, request(trid).find(local)) << trid;
    EXPECT_EQ("600 500\r\n", request(500));
    EXPECT_EQ("600 501\r\n", request(501));
    EXPECT_NE(std::string::npos,
              config.Log().find(std::to_string(msnSessionConnection::OWN_SWITCHBOARD_CAP) +
                                " switchboard sessions of the client's requests open already, redirect to " +
                                real + " dropped\n"));
    const size_t full = 1u + msnSessionConnection::INVITED_SWITCHBOARD_CAP +
                        msnSessionConnection::OWN_SWITCHBOARD_CAP;
    EXPECT_EQ(full, listener->GetSessionCount());
    // An invitation is still dropped without a word to the client, and
    // nothing else came for the requests.
    EXPECT_EQ("dropped", invite(103));

    // The client's chat ends: its place is free for its next request.
    sb.reset();
    EXPECT_TRUE(Closed(*chat));
    ASSERT_TRUE(testnet::WaitUntil([&] { return listener->GetSessionCount() == full - 1; }));
    EXPECT_EQ(0u, request(600).find(local));
    EXPECT_EQ("600 601\r\n", request(601));

    // The sessions that no client took up give their places back once they
    // stop waiting (the last one may only now be starting to); the chat the
    // client joined keeps its own.
    ASSERT_TRUE(testnet::WaitUntil([&] {
        clock.Advance(msnSessionConnection::SWITCHBOARD_ACCEPT_TIMEOUT + 1);
        return listener->GetSessionCount() == 2;
    }));
    EXPECT_EQ(0u, invite(200).find(local));
    EXPECT_EQ(0u, request(700).find(local));
}

namespace
{

const std::string TEXT_HEADERS = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";

// A client command: the line with its payload's byte count, then the payload.
std::string Command(const std::string& head, const std::string& payload)
{
    return head + " " + std::to_string(payload.size()) + "\r\n" + payload;
}

// A switchboard server for up to three users, each connected through the
// system: every MSG one sends reaches every other user on it as an MSG from
// the sender, and every command that reaches the server is kept, payload
// included.
struct ScriptedSwitchboard
{
    static const int USERS = 3;
    std::unique_ptr<stSocket> side[USERS];
    std::string user[USERS];
    std::vector<std::string> received;
    bool closed[USERS] = {false, false, false};

    // Moves what arrives for up to timeoutMs; false when a side broke.
    bool Run(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            std::vector<stSocket*> sockets;
            for (int i = 0; i < USERS; ++i)
                sockets.push_back(closed[i] ? nullptr : side[i].get());
            std::vector<bool> readable;
            if (!stSocket::WaitForReadAny(sockets, 50, &readable))
                continue;
            for (int i = 0; i < USERS; ++i)
            {
                if (closed[i] || !readable[i])
                    continue;
                msnMessage m;
                if (!m.Read(side[i].get(), true))
                {
                    closed[i] = true;
                    continue;
                }
                received.push_back(m.GetLine() + m.GetPayload().ToString());
                for (int j = 0; j < USERS && m.IsCommand("MSG"); ++j)
                {
                    if (j != i && side[j] && !closed[j] &&
                        !Send(*side[j], Command("MSG " + user[i] + " Nick", m.GetPayload().ToString())))
                        return false;
                }
            }
        }
        return true;
    }
};

// The texts a client is given, read from its switchboard connection.
struct ClientSide
{
    std::unique_ptr<stSocket> socket;
    std::vector<msnMessage*> got;
    ~ClientSide()
    {
        for (msnMessage* m : got)
            delete m;
    }
    void Collect()
    {
        while (socket->WaitForRead(0, 0))
        {
            msnMessage* m = new msnMessage();
            if (!m->Read(socket.get(), false))
            {
                delete m;
                return;
            }
            got.push_back(m);
        }
    }
};

// The system's MSN service in SOCKS4 mode, users signed on through it, and
// one switchboard where the first user invites the others.
struct ChatUsers
{
    convnet::ScopedRegistries registries;
    testnet::ScopedConfig config{
        "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>"};
    Server notification;
    Server switchboard;
    std::unique_ptr<msnMainConnection, Deleter> listener{StartListener(MODE_SOCKS4)};
    std::unique_ptr<stSocket> client[ScriptedSwitchboard::USERS];
    std::unique_ptr<stSocket> ns[ScriptedSwitchboard::USERS];
    ClientSide chat[ScriptedSwitchboard::USERS];
    ScriptedSwitchboard sb;
    const char* users[ScriptedSwitchboard::USERS] = {"alice@x.com", "bob@x.com", "carol@x.com"};

    // User i signs on and answers an invitation to the switchboard; false
    // when a step fails.
    bool SignOn(int i)
    {
        sb.user[i] = users[i];
        client[i] = listener ? Dial(listener->GetListeningPort()) : nullptr;
        if (!client[i] || !Socks4Connect(*client[i], notification.Port()) ||
            !(ns[i] = notification.Accept()))
            return false;
        const std::string cookie = "77." + std::to_string(i);
        const std::string lines = std::string("USR 2 OK ") + users[i] + " Nick 1 0\r\nRNG 11 127.0.0.1:" +
                                  std::to_string(switchboard.Port()) + " CKI " + cookie + " x@x.com X\r\n";
        if (!Send(*ns[i], lines) || Line(*client[i]).empty() || Line(*client[i]).empty() ||
            !testnet::WaitUntil([&] { return listener->GetCKICount() == 1; }))
            return false;
        chat[i].socket = Dial(listener->GetListeningPort());
        return chat[i].socket && Socks4Connect(*chat[i].socket, switchboard.Port()) &&
               (sb.side[i] = switchboard.Accept()) &&
               Send(*chat[i].socket, std::string("ANS 1 ") + users[i] + " " + cookie + " 11\r\n") &&
               !Line(*sb.side[i]).empty();
    }

    // Alice and Bob on the switchboard and the key negotiated; false when a
    // step fails.
    bool Meet()
    {
        if (!SignOn(0) || !SignOn(1))
            return false;
        // Alice invites Bob, who finds her there: her side asks for a key at
        // once, and her first text waits for it.
        if (!Send(*chat[0].socket, "CAL 2 bob@x.com\r\n") || Line(*sb.side[0]).empty() ||
            !Send(*sb.side[1], "IRO 1 1 1 alice@x.com Alice\r\n") || Line(*chat[1].socket).empty() ||
            !Send(*sb.side[0], "JOI bob@x.com Bob\r\n") || Line(*chat[0].socket).empty())
            return false;
        return Send(*chat[0].socket, Command("MSG 3 N", TEXT_HEADERS + "secret first")) &&
               Gets(1, "secret first");
    }

    // Runs the switchboard until client i was given a text whose body is
    // text; false after about four seconds.
    bool Gets(int i, const std::string& text)
    {
        for (int n = 0; n < 40; ++n)
        {
            if (!sb.Run(100))
                return false;
            chat[i].Collect();
            for (msnMessage* m : chat[i].got)
            {
                std::string body;
                if (m->IsCommand("MSG") && m->GetText(body) && body == text)
                    return true;
            }
        }
        return false;
    }

    // No command that reached the server holds the text in plain.
    void ExpectNoneInPlain(const std::string& text)
    {
        for (const std::string& command : sb.received)
            EXPECT_EQ(std::string::npos, command.find(text)) << "a text reached the server in plain";
    }

    // The commands that reached the server as encrypted texts.
    size_t EncryptedCount()
    {
        size_t n = 0;
        for (const std::string& command : sb.received)
            n += command.find("KeyNum: ") != std::string::npos &&
                 command.find("text/x-tormel") == std::string::npos;
        return n;
    }
};

}  // namespace

TEST(MsnFlow, TwoUsersOfTheSystemTalkEncryptedAndNoTextOfTheirsReachesTheServerInPlain)
{
    ChatUsers s;
    ASSERT_TRUE(s.Meet());
    ASSERT_TRUE(Send(*s.chat[1].socket, Command("MSG 4 N", TEXT_HEADERS + "secret answer")));
    ASSERT_TRUE(s.Gets(0, "secret answer"));
    s.ExpectNoneInPlain("secret");
    EXPECT_EQ(2u, s.EncryptedCount());
}

TEST(MsnFlow, AThirdUserOfTheSystemInvitedIntoAKeyedChatTalksEncryptedWithBoth)
{
    ChatUsers s;
    ASSERT_TRUE(s.Meet());
    ASSERT_TRUE(s.SignOn(2));

    // Alice invites Carol: Carol finds both there, the others see her join.
    ASSERT_TRUE(Send(*s.chat[0].socket, "CAL 4 carol@x.com\r\n"));
    EXPECT_EQ("CAL 4 carol@x.com\r\n", Line(*s.sb.side[0]));
    ASSERT_TRUE(Send(*s.sb.side[2], "IRO 1 1 2 alice@x.com Alice\r\nIRO 1 2 2 bob@x.com Bob\r\n"));
    EXPECT_EQ("IRO 1 1 2 alice@x.com Alice\r\n", Line(*s.chat[2].socket));
    EXPECT_EQ("IRO 1 2 2 bob@x.com Bob\r\n", Line(*s.chat[2].socket));
    for (int i : {0, 1})
    {
        ASSERT_TRUE(Send(*s.sb.side[i], "JOI carol@x.com Carol\r\n"));
        EXPECT_EQ("JOI carol@x.com Carol\r\n", Line(*s.chat[i].socket));
    }

    // Carol's first text waits for her key and reaches both; their answers
    // reach her.
    ASSERT_TRUE(Send(*s.chat[2].socket, Command("MSG 2 N", TEXT_HEADERS + "secret from carol")));
    EXPECT_TRUE(s.Gets(0, "secret from carol"));
    EXPECT_TRUE(s.Gets(1, "secret from carol"));
    ASSERT_TRUE(Send(*s.chat[0].socket, Command("MSG 5 N", TEXT_HEADERS + "secret from alice")));
    EXPECT_TRUE(s.Gets(2, "secret from alice"));
    EXPECT_TRUE(s.Gets(1, "secret from alice"));
    ASSERT_TRUE(Send(*s.chat[1].socket, Command("MSG 6 N", TEXT_HEADERS + "secret from bob")));
    EXPECT_TRUE(s.Gets(2, "secret from bob"));
    EXPECT_TRUE(s.Gets(0, "secret from bob"));
    s.ExpectNoneInPlain("secret");
    EXPECT_EQ(4u, s.EncryptedCount());
}

TEST(MsnFlow, MessagesThatCannotLeaveEncryptedAreNotForwardedAndTheLogSaysWhy)
{
    ChatUsers s;
    ASSERT_TRUE(s.Meet());
    stSocket& alice = *s.chat[0].socket;

    const std::string NUL(1, '\0');
    const std::string frame = std::string(48, '\0') + "secret p2p";
    const struct
    {
        const char* head;
        std::string payload;
    } withheld[] = {
        {"MSG 5 N", "MIME-Version: 1.0\nContent-Type: text/plain\n\nsecret lf"},
        {"MSG 6 A", "Content-Type: text/x-msmsgscontrol\r\nContent-Type: text/plain\r\n\r\nsecret twice"},
        {"MSG 7 U", "Content-Type: text/x-msmsgscontrol\r\nTypingUser: alice@x.com\r\n\r\nsecret typing"},
        {"MSG 8 D", "Content-Type: application/x-msnmsgrp2p\r\nP2P-Dest: bob@x.com\r\n\r\n" + frame},
        {"MSG 9 A", TEXT_HEADERS + "hello" + NUL + "secret behind a NUL"},
        {"MSG 10 N", TEXT_HEADERS + NUL + "secret behind a NUL"},
    };
    for (const auto& w : withheld)
        ASSERT_TRUE(Send(alice, Command(w.head, w.payload)));
    ASSERT_TRUE(Send(alice, Command("MSG 11 N", TEXT_HEADERS + "secret after")));
    ASSERT_TRUE(s.Gets(1, "secret after"));

    // Alice's client hears of each withheld text whose mode asks to hear of
    // a failed delivery, but not of the one sent in mode U.
    s.chat[0].Collect();
    std::vector<std::string> answers;
    for (msnMessage* m : s.chat[0].got)
        answers.push_back(m->GetLine());
    EXPECT_EQ(std::vector<std::string>({"NAK 5\r\n", "NAK 6\r\n", "NAK 8\r\n", "NAK 9\r\n", "NAK 10\r\n"}),
              answers);

    // A text counted short by its last line: that line is read as a command
    // line, and looks like one.
    const std::string tail = "BTW the code is 4711";
    const std::string miscounted = TEXT_HEADERS + "secret one\r\n" + tail;
    ASSERT_TRUE(Send(alice, "MSG 12 N " + std::to_string(miscounted.size() - tail.size()) + "\r\n" +
                                miscounted + "MSG 13 N 0\r\n"));
    ASSERT_TRUE(testnet::WaitUntil([&] {
        s.sb.Run(50);
        return s.sb.closed[0];
    }));

    s.ExpectNoneInPlain("secret");
    s.ExpectNoneInPlain("4711");
    EXPECT_EQ(3u, s.EncryptedCount());
    const std::string log = s.config.Log();
    for (const char* reason : {"its header block cannot be read", "it has more than one Content-Type",
                               "its typing notice carries a text", "its peer-to-peer frame cannot be split",
                               "it holds a NUL"})
        EXPECT_NE(std::string::npos,
                  log.find(std::string("MSN: text to 'bob@x.com' not forwarded: ") + reason))
            << reason;
    EXPECT_NE(std::string::npos, log.find("MSN: client line to 'bob@x.com' is not a switchboard command"));
}

namespace
{

// The repository's sample configuration, found from this file's path.
std::string SamplePath()
{
    std::string path = __FILE__;
    return path.substr(0, path.rfind("/tests/")) + "/etc/vorn.conf";
}

}  // namespace

TEST(MsnSampleConfiguration, OffersADirectAndASocks4Service)
{
    stVornConfig sample;
    ASSERT_TRUE(sample.Load(SamplePath().c_str())) << SamplePath();
    int modes[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
    {
        std::string bind;
        unsigned short servicePort = 0;
        ASSERT_TRUE(sample.GetService(NETWORK_MSN, i, &modes[i], &bind, &servicePort));
        EXPECT_NE(0, servicePort);
    }
    EXPECT_EQ(MODE_DIRECT, modes[0]);
    EXPECT_EQ(MODE_SOCKS4, modes[1]);
    EXPECT_FALSE(sample.GetParameter(NETWORK_MSN, PARAM_SERVER, nullptr).empty());
}

TEST(SampleConfiguration, ServesEveryNetworkOnPortsOutsideTheEphemeralRange)
{
    stVornConfig sample;
    ASSERT_TRUE(sample.Load(SamplePath().c_str())) << SamplePath();
    for (int network = NETWORK_MSN; network <= NETWORK_YAHOO; ++network)
    {
        int mode = 0;
        std::string bind;
        unsigned short port = 0;
        ASSERT_TRUE(sample.GetService(network, 0, &mode, &bind, &port)) << network;
        for (int i = 0; sample.GetService(network, i, &mode, &bind, &port); ++i)
        {
            // A port the kernel may hand to an outgoing connection can be
            // taken when the server starts.
            EXPECT_GT(port, 0) << network;
            EXPECT_LT(port, 32768) << network;
        }
    }
    // The first text between two users leaves at once, not after the wait
    // for a local client that speaks the control protocol itself.
    EXPECT_FALSE(sample.GetBoolParameter(NETWORK_GLOBAL, PARAM_ALLOWUNDERLAYERVORNFLOW, true));
}
