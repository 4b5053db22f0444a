// Whole MSN sessions on loopback: a client, the MSN listener and scripted
// notification and switchboard servers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/msn/msn_mainconnection.h"
#include "engine/msn/msn_protocol.h"
#include "engine/testnet.h"
#include "tools/config.h"
#include "tools/socket.h"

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
