// Rules of the MSN sessions, mostly driven pass by pass without a thread: the
// cookie table of the listener, the chat lists, the status line that a prefix
// change injects, and how a deleted listener ends the sessions it still has.
#include "engine/msn/msn_sessionconnection.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "engine/msn/msn_mainconnection.h"
#include "engine/convnet.h"
#include "engine/msn/msn_message.h"
#include "engine/msn/msn_protocol.h"
#include "engine/nickconverter.h"
#include "engine/sessiondata.h"
#include "engine/testnet.h"
#include "tools/config.h"
#include "tools/timeout.h"

namespace
{

int64_t g_now = 2000000;
int64_t FakeNow()
{
    return g_now;
}

// A session whose conversation objects exist without a thread.
class BareSession : public msnSessionConnection
{
public:
    using msnSessionConnection::msnSessionConnection;
    void MakeConversation()
    {
        sessionData = CreateSessionData();
        sessionData->serviceName = "MSN";
        parser = CreateParser();
        nickConverter = CreateNickConverter();
    }
    // Connects the session to a client and a server played by the test
    // through the two descriptors, which the test closes.
    void Wire(int& clientFd, int& serverFd)
    {
        clientSocket = testnet::SocketPair(clientFd);
        serverSocket = testnet::SocketPair(serverFd);
        SetRelayModes();
    }
    void OnBeforeWrite(seAbstractMessage* message, bool clientToServer) override
    {
        if (beforeWrite)
            beforeWrite(message, clientToServer);
    }
    std::function<void(seAbstractMessage*, bool)> beforeWrite;
};

// While it lives no thread can be created: no stack that large can be mapped.
class NoNewThreads
{
public:
    NoNewThreads()
    {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }

private:
    pthread_attr_t saved;
};

struct Deleter
{
    void operator()(stThread* t) const { stThread::StopAndDelete(t); }
};
using SessionPtr = std::unique_ptr<BareSession, Deleter>;
using ListenerPtr = std::unique_ptr<msnMainConnection, Deleter>;

class MsnSessionRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 2000000;
        stSetClock(FakeNow);
        listener.reset(new msnMainConnection("127.0.0.1", 0, 0, MODE_SOCKS4));
    }
    void TearDown() override
    {
        listener.reset();
        stSetClock(nullptr);
        for (int fd : fds)
            ::close(fd);
    }
    SessionPtr NewSession() { return SessionPtr(new BareSession(listener.get(), nullptr)); }
    // A notification session between a client and a server played by the
    // test, with its conversation made.
    SessionPtr NewWiredSession(int& clientFd, int& serverFd)
    {
        SessionPtr session = NewSession();
        session->Wire(clientFd, serverFd);
        fds.push_back(clientFd);
        fds.push_back(serverFd);
        session->MakeConversation();
        session->GetSessionData()->localUser = "me@x.com";
        return session;
    }

    // A switchboard session of me@x.com chatting with bob@x.com, between a
    // client and a server played by the test, with its conversation made.
    SessionPtr NewWiredSwitchboard(int& clientFd, int& serverFd)
    {
        SessionPtr session(new BareSession(listener.get(), nullptr, nullptr, "127.0.0.1:1", "me@x.com",
                                           nullptr, false));
        session->Wire(clientFd, serverFd);
        fds.push_back(clientFd);
        fds.push_back(serverFd);
        session->MakeConversation();
        session->GetSessionData()->peer = "bob@x.com";
        return session;
    }

    testnet::ScopedConfig config;
    ListenerPtr listener;
    std::vector<int> fds;
};

}  // namespace

TEST_F(MsnSessionRules, CookieMatchesOnceForTheSameUserAndCookie)
{
    SessionPtr ns = NewSession();
    ns->MakeConversation();
    SessionPtr sb = NewSession();
    SessionPtr other = NewSession();

    listener->RegisterCKI(ns.get(), "me@x.com", "17.18");
    EXPECT_EQ(nullptr, listener->MatchCKI(other.get(), "you@x.com", "17.18"));
    EXPECT_EQ(nullptr, listener->MatchCKI(other.get(), "me@x.com", "17.19"));
    EXPECT_EQ(ns.get(), listener->MatchCKI(sb.get(), "me@x.com", "17.18"));
    EXPECT_EQ(ns.get(), sb->GetParent());
    EXPECT_EQ(1u, ns->GetChatSessionCount());
    // Used up.
    EXPECT_EQ(nullptr, listener->MatchCKI(other.get(), "me@x.com", "17.18"));
    EXPECT_EQ(nullptr, other->GetParent());

    // The listener's clean-up of the switchboard session takes it off its
    // parent's list before deleting it.
    listener->OnSessionEnded(sb.get());
    EXPECT_EQ(0u, ns->GetChatSessionCount());
    EXPECT_EQ(nullptr, sb->GetParent());
}

TEST_F(MsnSessionRules, CookiesExpireAtTheFirstIdlePassAfterFifteenSeconds)
{
    SessionPtr ns = NewSession();
    SessionPtr sb = NewSession();
    listener->RegisterCKI(ns.get(), "me@x.com", "a");
    listener->RegisterCKI(ns.get(), "me@x.com", "b");
    g_now += 10;
    listener->RegisterCKI(ns.get(), "me@x.com", "b");  // re-filed: new deadline
    g_now += 6;
    EXPECT_EQ(2u, listener->GetCKICount());
    listener->OnIdle();
    EXPECT_EQ(1u, listener->GetCKICount());
    EXPECT_EQ(nullptr, listener->MatchCKI(sb.get(), "me@x.com", "a"));
    EXPECT_EQ(ns.get(), listener->MatchCKI(sb.get(), "me@x.com", "b"));
}

TEST_F(MsnSessionRules, AnEndingSessionIsNeverMatched)
{
    SessionPtr ns = NewSession();
    SessionPtr sb = NewSession();
    listener->RegisterCKI(ns.get(), "me@x.com", "a");
    listener->RegisterCKI(ns.get(), "me@x.com", "b");
    SessionPtr keep = NewSession();
    listener->RegisterCKI(keep.get(), "me@x.com", "c");

    // Ending drops its own cookies at once ...
    ns->OnSessionEnd();
    EXPECT_TRUE(ns->IsEnding());
    EXPECT_EQ(1u, listener->GetCKICount());
    EXPECT_EQ(nullptr, listener->MatchCKI(sb.get(), "me@x.com", "a"));

    // ... and refuses chat sessions that would come through a late entry.
    listener->RegisterCKI(ns.get(), "me@x.com", "late");
    EXPECT_EQ(nullptr, listener->MatchCKI(sb.get(), "me@x.com", "late"));
    EXPECT_EQ(nullptr, sb->GetParent());
    EXPECT_EQ(0u, ns->GetChatSessionCount());

    // The listener's clean-up drops whatever else the session filed.
    listener->OnSessionEnded(keep.get());
    EXPECT_EQ(0u, listener->GetCKICount());
}

TEST_F(MsnSessionRules, ALeavingSwitchboardGivesUpOnAnEndingParent)
{
    SessionPtr ns = NewSession();
    SessionPtr sb = NewSession();
    ASSERT_TRUE(ns->AddChatSession(sb.get()));
    ns->OnSessionEnd();  // stops and drops every chat session it has
    EXPECT_EQ(nullptr, sb->GetParent());
    EXPECT_FALSE(ns->AddChatSession(sb.get()));
    ns->RemoveChatSession(sb.get());  // returns at once
    EXPECT_EQ(0u, ns->GetChatSessionCount());
}

TEST_F(MsnSessionRules, APrefixChangeWritesAStatusLineOnlyForAContactWithAStatus)
{
    int clientFd = -1;
    int serverFd = -1;
    SessionPtr ns = NewWiredSession(clientFd, serverFd);

    // Never seen: nothing.
    ns->OnUserNameChanged("carol@x.com");
    ASSERT_TRUE(ns->OnThreadLoop());
    EXPECT_TRUE(testnet::Silent(clientFd));

    // Seen, then offline: nothing either.
    ASSERT_TRUE(testnet::WriteFd(serverFd, "NLN NLN dave@x.com Dave 1\r\nFLN dave@x.com\r\n"));
    ASSERT_TRUE(ns->OnThreadLoop());
    ASSERT_TRUE(ns->OnThreadLoop());
    EXPECT_EQ("NLN NLN dave@x.com Dave 1\r\n", testnet::ReadLineFd(clientFd));
    EXPECT_EQ("FLN dave@x.com\r\n", testnet::ReadLineFd(clientFd));
    ns->OnUserNameChanged("dave@x.com");
    ASSERT_TRUE(ns->OnThreadLoop());
    EXPECT_TRUE(testnet::Silent(clientFd));

    // Online: exactly one line, however often the prefix changed before it
    // could be written.
    ASSERT_TRUE(testnet::WriteFd(serverFd, "NLN BSY carol@x.com Carol 1 2\r\n"));
    ASSERT_TRUE(ns->OnThreadLoop());
    EXPECT_EQ("NLN BSY carol@x.com Carol 1 2\r\n", testnet::ReadLineFd(clientFd));
    ns->GetNickConverter()->SetPrefix("carol@x.com", "(DH) ");
    ns->OnUserNameChanged("carol@x.com");
    ns->OnUserNameChanged("carol@x.com");
    ASSERT_TRUE(ns->OnThreadLoop());
    EXPECT_EQ("NLN BSY carol@x.com (DH)%20Carol 1 2\r\n", testnet::ReadLineFd(clientFd));
    EXPECT_TRUE(testnet::Silent(clientFd));
    EXPECT_NE(std::string::npos,
              config.Log().find("Main_OnUserNameChangedMessage(): 'carol@x.com' -> "
                                "'NLN BSY carol@x.com Carol 1 2\r\n'"));
}

TEST_F(MsnSessionRules, AStatusLineNeverOvertakesANewerOneFromTheServer)
{
    // A switchboard session changes a contact's prefix while the server's
    // next status line for that contact is already on its way: whatever the
    // server said last is what the client and the nickname table keep.
    struct Case
    {
        const char* serverSays;  // after the prefix change, before the next pass
        std::vector<std::string> clientGets;
        const char* status;      // in the nickname table afterwards
    };
    const Case cases[] = {
        {"", {"NLN NLN carol@x.com (DH)%20Carol 1 2\r\n"}, "NLN"},
        {"FLN carol@x.com\r\n", {"FLN carol@x.com\r\n"}, ""},
        {"NLN BSY carol@x.com Carol 3\r\n",
         {"NLN BSY carol@x.com (DH)%20Carol 3\r\n", "NLN BSY carol@x.com (DH)%20Carol 3\r\n"},
         "BSY"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.serverSays);
        int clientFd = -1;
        int serverFd = -1;
        SessionPtr ns = NewWiredSession(clientFd, serverFd);
        seNickConverter* nicks = ns->GetNickConverter();
        ASSERT_TRUE(testnet::WriteFd(serverFd, "NLN NLN carol@x.com Carol 1 2\r\n"));
        ASSERT_TRUE(ns->OnThreadLoop());
        ASSERT_EQ("NLN NLN carol@x.com Carol 1 2\r\n", testnet::ReadLineFd(clientFd));

        nicks->SetPrefix("carol@x.com", "(DH) ");
        ns->OnUserNameChanged("carol@x.com");
        ASSERT_TRUE(testnet::WriteFd(serverFd, c.serverSays));
        ASSERT_TRUE(ns->OnThreadLoop());

        for (const std::string& line : c.clientGets)
            EXPECT_EQ(line, testnet::ReadLineFd(clientFd));
        EXPECT_TRUE(testnet::Silent(clientFd));
        std::string status;
        nicks->GetStatus("carol@x.com", status);
        EXPECT_EQ(c.status, status);
    }
}

namespace
{

std::unique_ptr<msnMessage> FromServer(const std::string& line)
{
    std::unique_ptr<msnMessage> m(new msnMessage());
    m->SetCommandLine(line);
    m->SetFromServer(true);
    return m;
}

}  // namespace

TEST_F(MsnSessionRules, SwitchboardFollowsInvitationsJoinsAndLeaves)
{
    int clientFd = -1;
    int serverFd = -1;
    SessionPtr ns = NewWiredSession(clientFd, serverFd);
    SessionPtr sb(new BareSession(listener.get(), ns.get(), nullptr, "127.0.0.1:1",
                                  "me@x.com", new seNickConverter(*ns->GetNickConverter()), false));
    sb->MakeConversation();
    seSessionData* chat = sb->GetSessionData();
    ASSERT_EQ("me@x.com", chat->localUser);

    // The relay names the peer of every message before the filter runs.
    auto relay = [&](const std::string& line, bool fromClient) {
        std::unique_ptr<msnMessage> m = FromServer(line);
        m->SetFromServer(!fromClient);
        if (!m->GetPeerUser().empty())
            chat->peer = m->GetPeerUser();
        return sb->FilterMessage(m.get(), fromClient);
    };

    EXPECT_EQ(0, relay("CAL 1 bob@x.com\r\n", true));
    EXPECT_EQ(0, relay("CAL 2 eve@x.com\r\n", true));
    EXPECT_EQ(0, relay("JOI bob@x.com Bob\r\n", false));
    EXPECT_TRUE(chat->IsRequestTimeoutArmed());
    EXPECT_FALSE(chat->peerSilent);
    EXPECT_EQ(CRYPTO_LEVEL_PENDING, chat->GetUserLevel("bob@x.com"));

    // A second invited user during the negotiation waits for its end.
    EXPECT_EQ(0, relay("JOI eve@x.com Eve\r\n", false));
    EXPECT_NE(std::string::npos, config.Log().find("MSN: Adding 'eve@x.com' to the join list\n"));
    sb->OnIdle();
    EXPECT_EQ(std::string::npos, config.Log().find("MSN: Removing 'eve@x.com' from join list\n"));
    chat->finished = 1;
    sb->OnIdle();
    EXPECT_NE(std::string::npos, config.Log().find("MSN: Removing 'eve@x.com' from join list\n"));

    // Nobody invited this one: noted, still a participant.
    EXPECT_EQ(0, relay("JOI mal@x.com Mal\r\n", false));
    EXPECT_NE(std::string::npos, config.Log().find("MSN: JOI from 'mal@x.com' without CAL\n"));
    EXPECT_EQ(3, chat->GetUserCount());

    // A leaving peer whose status the notification session knows gets its
    // plain nickname back on the contact list.
    std::unique_ptr<msnMessage> status = FromServer("NLN NLN bob@x.com Bob 1\r\n");
    status->ConvertNicks(ns->GetNickConverter(), false, "me@x.com");
    ns->OnLoop();
    EXPECT_TRUE(testnet::Silent(clientFd));
    EXPECT_EQ(0, relay("BYE bob@x.com\r\n", false));
    ns->OnLoop();
    EXPECT_EQ("NLN NLN bob@x.com Bob 1\r\n", testnet::ReadLineFd(clientFd));
    EXPECT_EQ(0, relay("BYE mal@x.com\r\n", false));
    EXPECT_EQ(RELAY_CLOSE, relay("BYE eve@x.com\r\n", false));
    EXPECT_EQ(0, chat->GetUserCount());
}

TEST_F(MsnSessionRules, CallListKeepsOnlyTheNewestInvitations)
{
    SessionPtr sb(new BareSession(listener.get(), nullptr, nullptr, "127.0.0.1:1", "me@x.com",
                                  nullptr, false));
    sb->MakeConversation();
    seSessionData* chat = sb->GetSessionData();
    auto relay = [&](const std::string& line, bool fromClient) {
        std::unique_ptr<msnMessage> m = FromServer(line);
        m->SetFromServer(!fromClient);
        chat->peer = m->GetPeerUser();
        return sb->FilterMessage(m.get(), fromClient);
    };

    const int calls = msnSessionConnection::CALL_LIST_CAP + 1;
    for (int i = 0; i < calls; ++i)
        relay("CAL " + std::to_string(i) + " u" + std::to_string(i) + "@x.com\r\n", true);
    EXPECT_NE(std::string::npos, config.Log().find("MSN: call list full, forgetting 'u0@x.com'\n"));

    // The oldest invitation is gone; the newest still counts.
    relay("JOI u0@x.com U0\r\n", false);
    EXPECT_NE(std::string::npos, config.Log().find("MSN: JOI from 'u0@x.com' without CAL\n"));
    EXPECT_FALSE(chat->IsRequestTimeoutArmed());
    const std::string last = "u" + std::to_string(calls - 1) + "@x.com";
    relay("JOI " + last + " Last\r\n", false);
    EXPECT_TRUE(chat->IsRequestTimeoutArmed());
    EXPECT_NE(std::string::npos, config.Log().find("MSN: Removing '" + last + "' from the call list\n"));
}

TEST_F(MsnSessionRules, DirectRedirectWithoutAListenerIsDroppedAndTheAskingClientTold)
{
    // An address of no local interface: no switchboard listener can open.
    ListenerPtr remote(new msnMainConnection("192.0.2.1", 0, 0, MODE_DIRECT));
    const struct
    {
        const char* line;
        const char* answer;  // to the client; "" for none
    } cases[] = {
        // The answer to the client's own request: the client waits for it.
        {"XFR 10 SB 127.0.0.1:1863 CKI 17.18\r\n", "600 10\r\n"},
        // An invitation: nobody on the client's side waits for it.
        {"RNG 11 127.0.0.1:1863 CKI 17.19 bob@x.com Bob\r\n", ""},
        // An id that does not fit an answer line of its own.
        {"XFR 12345678901234567 SB 127.0.0.1:1863 CKI 17.20\r\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        int peerFd = -1;
        stSocket* client = testnet::SocketPair(peerFd);
        ASSERT_NE(nullptr, client);
        fds.push_back(peerFd);
        SessionPtr ns(new BareSession(remote.get(), client));
        ns->MakeConversation();

        const std::string before = config.Log();
        std::unique_ptr<msnMessage> redirect = FromServer(c.line);
        EXPECT_EQ(RELAY_DROP, ns->FilterMessage(redirect.get(), false));
        if (*c.answer)
        {
            EXPECT_EQ(c.answer, testnet::ReadLineFd(peerFd));
        }
        EXPECT_TRUE(testnet::Silent(peerFd));
        EXPECT_EQ(0u, remote->GetSessionCount());
        EXPECT_EQ(0u, ns->GetChatSessionCount());
        EXPECT_NE(std::string::npos, config.Log().find("redirect to 127.0.0.1:1863 dropped", before.size()));
    }
}

TEST_F(MsnSessionRules, ASwitchboardSessionWhoseThreadCannotStartIsDeletedWithItsListener)
{
    ListenerPtr direct(new msnMainConnection("127.0.0.1", 0, 0, MODE_DIRECT));
    int peerFd = -1;
    SessionPtr ns(new BareSession(direct.get(), testnet::SocketPair(peerFd)));
    fds.push_back(peerFd);
    ns->MakeConversation();
    direct->OnThreadLoop();  // the listener has looked at its sessions already

    std::unique_ptr<msnMessage> xfr = FromServer("XFR 10 SB 127.0.0.1:1863 CKI 17.18\r\n");
    {
        NoNewThreads refused;
        // The client is not sent to a listener that nobody serves; it hears
        // that its request failed.
        EXPECT_EQ(RELAY_DROP, ns->FilterMessage(xfr.get(), false));
    }
    EXPECT_EQ("600 10\r\n", testnet::ReadLineFd(peerFd));
    EXPECT_NE(std::string::npos,
              config.Log().find("switchboard session not started, redirect to 127.0.0.1:1863 dropped"));
    EXPECT_EQ(0u, ns->GetChatSessionCount());
    const std::string address = xfr->GetParam(3);
    const int port = std::stoi(address.substr(address.find(':') + 1));
    stSocket probe;
    probe.SetTimeout(2);
    EXPECT_TRUE(probe.Connect(stIPV4Address(0x7F000001, static_cast<unsigned short>(port))));

    // The listener's next look deletes the session and frees its port.
    EXPECT_EQ(1u, direct->GetSessionCount());
    direct->OnThreadLoop();
    EXPECT_EQ(0u, direct->GetSessionCount());
    stSocket late;
    late.SetTimeout(2);
    EXPECT_FALSE(late.Connect(stIPV4Address(0x7F000001, static_cast<unsigned short>(port))));
}

TEST_F(MsnSessionRules, TheRequestTimerRunsBeforeTheJoinRequestLeaves)
{
    testnet::ScopedConfig direct(
        "<parameters><allowunderlayervornflow>no</allowunderlayervornflow></parameters>");
    int clientFd = -1;
    int serverFd = -1;
    SessionPtr sb = NewWiredSwitchboard(clientFd, serverFd);
    int requests = 0;
    sb->beforeWrite = [&](seAbstractMessage* m, bool toServer) {
        std::string headers;
        std::string text;
        if (toServer && m->GetHeadersAndText(headers, text) &&
            headers.find("MessageType: CryptoRequest") != std::string::npos)
        {
            ++requests;
            EXPECT_TRUE(sb->GetSessionData()->IsRequestTimeoutArmed());
        }
    };

    ASSERT_TRUE(testnet::WriteFd(clientFd, "CAL 1 bob@x.com\r\n"));
    ASSERT_TRUE(sb->OnThreadLoop());
    ASSERT_TRUE(testnet::WriteFd(serverFd, "JOI bob@x.com Bob\r\n"));
    ASSERT_TRUE(sb->OnThreadLoop());
    EXPECT_EQ(1, requests);
}

TEST_F(MsnSessionRules, AClientLineNotSentOnASwitchboardEndsOneWhoseTextsLeaveEncrypted)
{
    // A text counted short by its tail's length: the tail runs into the next
    // command line, and some tails look like commands.
    const char* const tails[] = {"ecret two", "BTW the code is 4711", "555 0199 is my number",
                                 "CAL me maybe, 4711", "OUT of ideas, 4711"};
    enum State { KEYED, WAITING, UNKEYED };
    convnet::ScopedRegistries registries;
    for (const char* tail : tails)
    {
        for (State state : {KEYED, WAITING, UNKEYED})
        {
            SCOPED_TRACE(std::string(tail) +
                         (state == KEYED ? ", keyed" : state == WAITING ? ", waiting" : ", unkeyed"));
            const std::string payload =
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nsecret one, " +
                std::string(tail);
            const size_t counted = payload.size() - strlen(tail);
            const std::string sent =
                "MSG 7 N " + std::to_string(counted) + "\r\n" + payload + "MSG 8 N 0\r\n";
            int clientFd = -1;
            int serverFd = -1;
            SessionPtr sb = NewWiredSwitchboard(clientFd, serverFd);
            seSessionData* chat = sb->GetSessionData();
            if (state == KEYED)
                convnet::InstallKey(*chat, 0x55);
            if (state == WAITING)
            {
                chat->peerSilent = false;
                chat->StartRequestTimeout();  // a request is out: texts wait for the key
            }

            const std::string before = config.Log();
            ASSERT_TRUE(testnet::WriteFd(clientFd, sent));
            ASSERT_TRUE(sb->OnThreadLoop());
            if (state == UNKEYED)
            {
                // Nothing leaves encrypted: the lines pass as they are.
                EXPECT_EQ("MSG 7 N " + std::to_string(counted) + "\r\n", testnet::ReadLineFd(serverFd));
                EXPECT_EQ(payload.substr(0, counted), testnet::ReadFd(serverFd, counted));
                sb->OnThreadLoop();  // "OUT" ends the session once it is written
                EXPECT_EQ(std::string(tail) + "MSG 8 N 0\r\n", testnet::ReadLineFd(serverFd));
                continue;
            }
            EXPECT_FALSE(sb->OnThreadLoop());  // the session ends
            const std::string atServer = testnet::ReadFd(serverFd, 1 << 16, 500);
            EXPECT_TRUE(testnet::PeerClosed(serverFd));
            EXPECT_EQ(state == KEYED ? 0u : std::string::npos, atServer.find("MSG 7 N "));
            EXPECT_EQ(std::string::npos, atServer.find("secret"));
            EXPECT_EQ(std::string::npos, atServer.find(tail));
            // (A tail read as "CAL" names its own peer.)
            EXPECT_NE(std::string::npos,
                      config.Log().find("' is not a switchboard command, the message framing is lost: "
                                        "not forwarded, switchboard session closed\n",
                                        before.size()));
        }
    }
}

TEST_F(MsnSessionRules, AWithheldTextIsAnsweredWithANakWhenItsModeAsksForOne)
{
    convnet::ScopedRegistries registries;
    const std::string NUL(1, '\0');
    const std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
    const std::string p2p = "Content-Type: application/x-msnmsgrp2p\r\n\r\nsecret";
    const struct
    {
        std::string head;
        std::string payload;
        const char* answer;  // to the client; "" for none
        const char* reason;
    } cases[] = {
        {"MSG 11 A", text + "hello" + NUL + "secret", "NAK 11\r\n", "it holds a NUL"},
        {"MSG 12 D", text + NUL + "secret", "NAK 12\r\n", "it holds a NUL"},
        {"MSG 13 N", text + "hello" + NUL + "secret", "NAK 13\r\n", "it holds a NUL"},
        {"MSG 14 U", text + "hello" + NUL + "secret", "", "it holds a NUL"},
        {"MSG 15 D", p2p, "NAK 15\r\n", "its peer-to-peer frame cannot be split"},
        {"MSG 16 N", "Content-Type: text/plain\r\nContent-Type: text/plain\r\n\r\nsecret", "NAK 16\r\n",
         "it has more than one Content-Type"},
        // An id too long for the answer's line.
        {"MSG 12345678901234567 A", text + NUL + "secret", "", "it holds a NUL"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.head);
        int clientFd = -1;
        int serverFd = -1;
        SessionPtr sb = NewWiredSwitchboard(clientFd, serverFd);
        convnet::InstallKey(*sb->GetSessionData(), 0x55);

        const std::string before = config.Log();
        ASSERT_TRUE(testnet::WriteFd(clientFd, c.head + " " + std::to_string(c.payload.size()) + "\r\n" +
                                                   c.payload));
        ASSERT_TRUE(sb->OnThreadLoop());
        EXPECT_TRUE(testnet::Silent(serverFd));
        if (*c.answer)
        {
            EXPECT_EQ(c.answer, testnet::ReadLineFd(clientFd));
        }
        EXPECT_TRUE(testnet::Silent(clientFd));
        EXPECT_NE(std::string::npos,
                  config.Log().find(std::string("MSN: text to 'bob@x.com' not forwarded: ") + c.reason,
                                    before.size()));
    }
}

TEST_F(MsnSessionRules, AHeldTextWithheldWhenTheKeyArrivesIsAnsweredWithANak)
{
    convnet::ScopedRegistries registries;
    int clientFd = -1;
    int serverFd = -1;
    SessionPtr sb = NewWiredSwitchboard(clientFd, serverFd);
    seSessionData* chat = sb->GetSessionData();
    chat->peerSilent = false;
    chat->StartRequestTimeout();  // a request is out: texts wait for the key

    const std::string payload = "Content-Type: text/plain\r\n\r\nhello" + std::string(1, '\0') + "secret";
    ASSERT_TRUE(testnet::WriteFd(clientFd, "MSG 21 A " + std::to_string(payload.size()) + "\r\n" + payload));
    ASSERT_TRUE(sb->OnThreadLoop());
    EXPECT_FALSE(chat->IsQueueEmpty(false));
    EXPECT_TRUE(testnet::Silent(clientFd));

    convnet::InstallKey(*chat, 0x55);
    chat->requestTimer.SetTimeout(0);  // the negotiation finished
    ASSERT_TRUE(sb->OnThreadLoop());
    EXPECT_TRUE(chat->IsQueueEmpty(false));
    EXPECT_EQ("NAK 21\r\n", testnet::ReadLineFd(clientFd));
    EXPECT_TRUE(testnet::Silent(serverFd));
}

TEST_F(MsnSessionRules, SessionsStillRunningEndWhileTheirListenerIsWhole)
{
    // A listener deleted with a session still running (its own thread never
    // stopped it): the session's end must find the MSN listener and its
    // cookie table, not the remains of a half-destroyed one.
    stServerSocket upstream;
    ASSERT_TRUE(upstream.Listen(stIPV4Address(0x7F000001, 0)));
    stIPV4Address local;
    ASSERT_TRUE(upstream.GetLocal(local));

    msnMainConnection* direct = new msnMainConnection("127.0.0.1", 0, 0, MODE_DIRECT);
    direct->RegisterCKI(nullptr, "me@x.com", "17.18");
    int clientFd = -1;
    testnet::Session* session = new testnet::Session(direct, testnet::SocketPair(clientFd), local.ToString());
    std::atomic<long> cookiesSeen{-2};
    session->onEnd = [&cookiesSeen](testnet::Session* s) {
        msnMainConnection* owner = dynamic_cast<msnMainConnection*>(s->GetOwner());
        cookiesSeen = owner ? static_cast<long>(owner->GetCKICount()) : -1;
    };
    ASSERT_TRUE(session->StartThread());
    direct->AddSession(session);
    ASSERT_TRUE(upstream.Accept(3000));  // the session relays

    stThread::StopAndDelete(direct);
    EXPECT_EQ(1, cookiesSeen.load());
    ::close(clientFd);
}
