/*
 * Tests msnMessage by feeding it raw protocol bytes over a real local TCP connection and by
 * building messages directly in memory. LoopbackPair supplies the connection: test bytes go in at
 * the near end, and msnMessage reads and writes at the far end. The Read tests pin down length
 * limits, line caps and per-read deadlines. The Write tests check that the announced length is
 * recomputed. The other tests check command classification, redirect rewriting, header and text
 * editing, nickname decoration and colour headers; the last two depend on the configuration
 * installed by testnet::ScopedConfig.
 */
#include "engine/msn/msn_message.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/nickconverter.h"
#include "engine/testnet.h"
#include "tools/config.h"
#include "tools/socket.h"
#include "tools/text.h"

namespace
{

// Two ends of one TCP connection on 127.0.0.1.
struct LoopbackPair
{
    // Any failed step returns early and leaves near or far null, so every test calls Ok() first
    // instead of dereferencing.
    LoopbackPair()
    {
        // Port 0 leaves the port choice to the listener, so the real address is read back with
        // GetLocal before connecting.
        stIPV4Address any(0x7F000001, 0);
        stServerSocket server;
        if (!server.Listen(any))
            return;
        stIPV4Address bound;
        server.GetLocal(bound);
        near.reset(new stSocket());
        near->SetTimeout(5);
        if (!near->Connect(bound))
            return;
        // far is the end handed to msnMessage; its 2-unit timeout is what the Read tests run into
        // unless a test lowers it.
        far = server.Accept(2000);
        if (far)
            far->SetTimeout(2);
    }
    bool Ok() const { return near && far; }
    // Sends raw bytes from the near end.
    void Send(const std::string& bytes)
    {
        // The flag is set again on each call because Receive changes flags on the same socket.
        near->SetFlags(ST_SOCKET_WAITALL);
        near->Write(bytes.data(), bytes.size());
    }
    // Reads exactly count bytes at the near end.
    std::string Receive(size_t count)
    {
        std::string out(count, '\0');
        near->SetFlags(ST_SOCKET_WAITALL);
        near->Read(&out[0], count);
        // Trimming to LastCount makes a short read compare unequal instead of matching against
        // padding NULs.
        out.resize(near->LastCount());
        return out;
    }

    std::unique_ptr<stSocket> near;
    std::unique_ptr<stSocket> far;
};

// Returns a raw owning pointer; callers wrap it in unique_ptr. fromServer defaults to true, the
// common case in the tables.
msnMessage* Make(const std::string& line, const std::string& payload = std::string(),
                 bool fromServer = true)
{
    msnMessage* m = new msnMessage();
    m->SetCommandLine(line);
    m->SetPayload(stDataBuffer(payload));
    m->SetFromServer(fromServer);
    return m;
}

std::string Payload(const msnMessage& m)
{
    return m.GetPayload().ToString();
}

}  // namespace

// Three messages arrive in one burst, so each Read must stop exactly at its announced length, 5
// then 4 bytes, or the next command would be misparsed.
TEST(MsnMessageRead, ReadsLineAndExactlyTheAnnouncedPayload)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.Send("MSG Alice@Example.COM Alice 5\r\nhello"
              "QRY 7 msmsgs@msnmsgr.com 4\r\n0123"
              "JOI bob@example.com Bob\r\n");

    msnMessage msg;
    ASSERT_TRUE(msg.Read(pair.far.get(), false));
    EXPECT_EQ("MSG Alice@Example.COM Alice 5\r\n", msg.GetLine());
    EXPECT_EQ("hello", Payload(msg));
    EXPECT_TRUE(msg.IsFromServer());
    // The peer address is lowercased even though the wire form is mixed case.
    EXPECT_EQ("alice@example.com", msg.GetPeerUser());

    msnMessage qry;
    // Reading with true makes the message report IsFromServer() as false.
    ASSERT_TRUE(qry.Read(pair.far.get(), true));
    EXPECT_EQ("0123", Payload(qry));
    EXPECT_FALSE(qry.IsFromServer());

    msnMessage joi;
    ASSERT_TRUE(joi.Read(pair.far.get(), false));
    EXPECT_EQ("JOI bob@example.com Bob\r\n", joi.GetLine());
    // A line with no length token carries no payload.
    EXPECT_TRUE(joi.GetPayload().IsEmpty());
}

TEST(MsnMessageRead, RefusesBadLengthsAndOverlongLines)
{
    // The prefix alone pushes this line past MSN_MAX_LINE_LENGTH.
    const std::string longLine = "NLN NLN x@y.com " + std::string(MSN_MAX_LINE_LENGTH, 'n') + "\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
        bool closeAfter;
    } cases[] = {
        {"negative length", "MSG a@b.c A -5\r\nhello", false},
        {"above the limit", "MSG a@b.c A 65537\r\n" + std::string(100, 'x'), false},
        {"wraps to 5 in 32 bits", "MSG a@b.c A 4294967301\r\nhello", false},
        {"far beyond any int", "QRY 1 id 99999999999999999999\r\n", false},
        {"payload cut short", "MSG a@b.c A 10\r\nhello", true},
        {"line longer than the cap", longLine, false},
        {"line without end", "CHG 1 NLN", true},
    };
    // Each case gets a fresh connection, so bytes left over from one refusal cannot leak into the
    // next case.
    for (const Case& c : cases)
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.Ok());
        pair.Send(c.bytes);
        // Shutting down the near end makes the reader see end of stream on the short payload or
        // the unterminated line, rather than only its timeout.
        if (c.closeAfter)
            pair.near->Shutdown();
        msnMessage msg;
        EXPECT_FALSE(msg.Read(pair.far.get(), false)) << c.name;
    }
}

// A peer that sends a message a byte at a time, each byte well within the
// socket's timeout, must not keep the reader past one timeout for the line, or
// one for the payload.
TEST(MsnMessageRead, TrickledMessageEndsWithinOneTimeout)
{
    struct Case
    {
        const char* name;
        std::string atOnce;
        std::string trickled;
    } cases[] = {
        {"line", "", "CHG 1 NLN 0 12345\r\n"},
        {"payload", "MSG a@b.c A 16\r\n", "0123456789abcdef"},
    };
    for (const Case& c : cases)
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.Ok());
        // One second here, against one byte every 300 ms (3 × 100 ms), so no single wait ever
        // times out; only an overall deadline per part can end the read.
        pair.far->SetTimeout(1);
        pair.Send(c.atOnce);
        std::atomic<bool> stop(false);
        // The 19-byte line would take about 5.7 s and the 16-byte payload about 4.8 s to trickle
        // in full, far beyond the 2500 ms bound below.
        std::thread sender([&pair, &c, &stop] {
            for (char byte : c.trickled)
            {
                // The sleep is split into 100 ms steps, so stop is seen quickly and join does not
                // hold the test for the rest of the message.
                for (int i = 0; i < 3 && !stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (stop)
                    return;
                pair.Send(std::string(1, byte));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        msnMessage msg;
        const bool read = msg.Read(pair.far.get(), false);
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        stop = true;
        sender.join();
        EXPECT_FALSE(read) << c.name;
        // 2500 ms allows one 1 s deadline plus scheduling slack; in the payload case the line
        // arrives at once, so only the payload deadline applies.
        EXPECT_LT(elapsedMs, 2500) << c.name;
    }
}

// Pieces go out at about 0, 150 and 300 ms. The first line is complete well inside its 1 s, and
// "OU" is already buffered behind it.
TEST(MsnMessageRead, LineInPiecesWithinTheTimeoutIsRead)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.far->SetTimeout(1);
    std::thread sender([&pair] {
        for (const char* piece : {"CHG 1 ", "NLN ", "0\r\nOU"})
        {
            pair.Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        // Later than the first read's deadline: each read has its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // Sent at about 450 + 1200 = 1650 ms, which is past the first read's deadline but inside
        // the second read's own one.
        pair.Send("T\r\n");
    });
    msnMessage first;
    const bool firstRead = first.Read(pair.far.get(), false);
    // The second read starts after the first read's deadline and has to wait
    // for the rest of its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    msnMessage second;
    const bool secondRead = second.Read(pair.far.get(), false);
    sender.join();
    ASSERT_TRUE(firstRead);
    EXPECT_EQ("CHG 1 NLN 0\r\n", first.GetLine());
    ASSERT_TRUE(secondRead);
    // The "OU" read together with the first line must be kept for the next message, not dropped.
    EXPECT_EQ("OUT\r\n", second.GetLine());
}

// Boundary case: a line of exactly MSN_MAX_LINE_LENGTH bytes, CRLF included, is accepted, and the
// following command is still read on its own.
TEST(MsnMessageRead, LineAtTheCapIsOneCommand)
{
    std::string line = "NLN NLN x@y.com ";
    // The padding fills the line up to the cap, with 2 bytes left for CRLF.
    line += std::string(MSN_MAX_LINE_LENGTH - line.size() - 2, 'n') + "\r\n";
    ASSERT_EQ(MSN_MAX_LINE_LENGTH, line.size());
    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.Send(line + "OUT\r\n");
    msnMessage first;
    ASSERT_TRUE(first.Read(pair.far.get(), false));
    EXPECT_EQ(line, first.GetLine());
    msnMessage second;
    ASSERT_TRUE(second.Read(pair.far.get(), false));
    EXPECT_EQ("OUT\r\n", second.GetLine());
}

TEST(MsnMessageWrite, WritesTheCurrentPayloadLength)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());

    // A body that grew from 5 to 12 bytes.
    std::unique_ptr<msnMessage> grown(Make("MSG a@b.c A 5\r\n", "hello"));
    grown->SetPayload(stDataBuffer(std::string("hello, world")));
    ASSERT_TRUE(grown->Write(pair.far.get(), false));
    const std::string grownLine = "MSG a@b.c A 12\r\n";
    // 16 bytes of line plus 12 of body: the length comes from the payload, not from the 5 on the
    // original line.
    EXPECT_EQ(grownLine + "hello, world", pair.Receive(grownLine.size() + 12));

    // A length token that is no number: relayed without payload, written as 0.
    pair.Send("MSG a@b.c A abc\r\n");
    msnMessage odd;
    ASSERT_TRUE(odd.Read(pair.far.get(), false));
    EXPECT_TRUE(odd.GetPayload().IsEmpty());
    ASSERT_TRUE(odd.Write(pair.far.get(), false));
    EXPECT_EQ("MSG a@b.c A 0\r\n", pair.Receive(15));

    // A control message: "XXX" becomes the length of the text.
    std::string text(120, 'c');
    msnMessage control;
    control.BuildControlMessage("me@x.com", "you@x.com", text, true);
    ASSERT_TRUE(control.Write(pair.far.get(), true));
    // 13 is the size of "MSG 0 N 120\r\n". The placeholder length on the built line is replaced by
    // the 120-byte text length when writing.
    EXPECT_EQ("MSG 0 N 120\r\n" + text, pair.Receive(13 + 120));
}

// Each row gives the expected flags and users for one command line, payload and direction. The
// direction changes the answer: BYE with an address from the server means a peer is leaving, while
// a bare BYE from the client ends the session. CAL names a peer only when it comes from the
// client.
TEST(MsnMessageKinds, ClassifiesCommandsByDirection)
{
    const std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nhi";
    const std::string control = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n\r\n";
    const std::string p2p = "MIME-Version: 1.0\r\nContent-Type: application/x-msnmsgrp2p\r\n\r\n";
    const std::string tormel = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n\r\n";
    const std::string noType = "MIME-Version: 1.0\r\n\r\nhi";
    struct Case
    {
        std::string line;
        std::string payload;
        bool fromServer;
        bool sessionEnd, peerLeaving, needsCrypt, textMessage;
        const char* localUser;
        const char* peerUser;
    } cases[] = {
        {"MSG Bob@X.com Bob 1\r\n", text, true, false, false, true, true, "", "bob@x.com"},
        {"MSG 4 N 1\r\n", text, false, false, false, true, true, "", ""},
        {"MSG b@x.com B 1\r\n", control, true, false, false, true, false, "", "b@x.com"},
        {"MSG b@x.com B 1\r\n", p2p, true, false, false, true, false, "", "b@x.com"},
        {"MSG b@x.com B 1\r\n", tormel, true, false, false, true, true, "", "b@x.com"},
        {"MSG b@x.com B 1\r\n", noType, true, false, false, true, false, "", "b@x.com"},
        {"BYE b@x.com\r\n", "", true, false, true, true, false, "", "b@x.com"},
        {"BYE\r\n", "", false, true, false, false, false, "", ""},
        {"FLN B@x.com\r\n", "", true, false, true, true, false, "", "b@x.com"},
        {"OUT\r\n", "", false, true, false, false, false, "", ""},
        {"OUT OTH\r\n", "", true, true, false, false, false, "", ""},
        {"OTH\r\n", "", true, true, false, false, false, "", ""},
        {"SSD 1\r\n", "", false, true, false, false, false, "", ""},
        {"USR 3 OK Me@X.com Me 1 0\r\n", "", true, false, false, false, false, "me@x.com", ""},
        {"USR 3 TWN S lc=1033\r\n", "", true, false, false, false, false, "", ""},
        {"USR 1 Me@X.com 17.1\r\n", "", false, false, false, false, false, "me@x.com", ""},
        {"ANS 1 Me@X.com 17.1 99\r\n", "", false, false, false, false, false, "me@x.com", ""},
        {"CAL 2 Bob@X.com\r\n", "", false, false, false, false, false, "", "bob@x.com"},
        {"JOI Bob@X.com Bob\r\n", "", true, false, false, false, false, "", "bob@x.com"},
        {"IRO 1 1 2 Bob@X.com Bob\r\n", "", true, false, false, false, false, "", "bob@x.com"},
        {"CAL 2 Bob@X.com\r\n", "", true, false, false, false, false, "", ""},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<msnMessage> m(Make(c.line, c.payload, c.fromServer));
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.sessionEnd, m->IsSessionEnd());
        EXPECT_EQ(c.peerLeaving, m->IsPeerLeaving());
        EXPECT_EQ(c.needsCrypt, m->NeedsCrypt());
        EXPECT_EQ(c.textMessage, m->IsTextMessage());
        EXPECT_EQ(c.localUser, m->GetLocalUser());
        EXPECT_EQ(c.peerUser, m->GetPeerUser());
    }

    std::unique_ptr<msnMessage> p2pWithParameter(
        Make("MSG b@x.com B 1\r\n",
             "MIME-Version: 1.0\r\nContent-Type: application/x-msnmsgrp2p; charset=x\r\n\r\n"));
    // IsP2PMessage needs the bare content type; a parameter after it makes the check fail.
    EXPECT_FALSE(p2pWithParameter->IsP2PMessage());
    std::unique_ptr<msnMessage> p2pMessage(Make("MSG b@x.com B 1\r\n", p2p));
    EXPECT_TRUE(p2pMessage->IsP2PMessage());
}

// SetRedirectAddress replaces only tokens that hold an address. XFR NS has up to two, at the third
// and fifth positions. XFR SB and RNG carry one, followed by a CKI cookie that must stay
// untouched. Lines with nothing to redirect come back byte for byte.
TEST(MsnMessageRedirects, RewritesOnlyAddressTokens)
{
    struct Case
    {
        const char* line;
        bool serverRedirect;
        bool switchboardRedirect;
        const char* target;
        const char* cookie;
        const char* rewritten;
    } cases[] = {
        {"XFR 3 NS 207.46.1.1:1863 0 207.46.2.2:1863\r\n", true, false, "207.46.1.1:1863", "",
         "XFR 3 NS 127.0.0.1:5000 0 127.0.0.1:5000\r\n"},
        // The fifth token is no address: it stays.
        {"XFR 3 NS 207.46.1.1:1863 U D\r\n", true, false, "207.46.1.1:1863", "",
         "XFR 3 NS 127.0.0.1:5000 U D\r\n"},
        {"XFR 3 NS 207.46.1.1:1863 0\r\n", true, false, "207.46.1.1:1863", "",
         "XFR 3 NS 127.0.0.1:5000 0\r\n"},
        {"XFR 10 SB 207.46.3.3:1863 CKI 17262740.1050826919.32308\r\n", false, true,
         "207.46.3.3:1863", "17262740.1050826919.32308",
         "XFR 10 SB 127.0.0.1:5000 CKI 17262740.1050826919.32308\r\n"},
        {"RNG 11752013 207.46.4.4:1863 CKI 849102291.520491113 bob@x.com Bob\r\n", false, true,
         "207.46.4.4:1863", "849102291.520491113",
         "RNG 11752013 127.0.0.1:5000 CKI 849102291.520491113 bob@x.com Bob\r\n"},
        // The client's own request: nothing to rewrite.
        {"XFR 10 SB\r\n", false, true, "", "", "XFR 10 SB\r\n"},
        {"CHG 1 NLN 0\r\n", false, false, "", "", "CHG 1 NLN 0\r\n"},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<msnMessage> m(Make(c.line));
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.serverRedirect, m->IsServerRedirect());
        EXPECT_EQ(c.switchboardRedirect, m->IsSwitchboardRedirect());
        EXPECT_EQ(c.target, m->GetRedirectAddress());
        EXPECT_EQ(c.cookie, m->GetCKI());
        // Called on every row, including non-redirects, to show that it leaves those lines
        // unchanged.
        m->SetRedirectAddress("127.0.0.1:5000");
        EXPECT_EQ(c.rewritten, m->GetLine());
    }
}

TEST(MsnMessageText, ReplacesBodyAndStripsOnlyControlHeaders)
{
    std::unique_ptr<msnMessage> m(
        Make("MSG a@b.c A 1\r\n",
             "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nKeyNum: "
             "0123456789abcdef\r\nVia: VornServer for Linux 2.2.1.0\r\n\r\nhello"));
    std::string headers, text;
    ASSERT_TRUE(m->GetHeadersAndText(headers, text));
    EXPECT_EQ("hello", text);
    // After both calls, Content-Length follows the new 12-byte text, and the KeyNum and Via
    // headers are gone while the rest keep their order.
    m->SetText("goodbye, all");
    m->StripControlHeaders();
    EXPECT_EQ("MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\ngoodbye, all",
              Payload(*m));

    EXPECT_TRUE(m->SetHeadersAndText("A: b\r\n\r\n", std::string("x\0y", 3)));
    EXPECT_EQ(std::string("A: b\r\n\r\nx\0y", 11), Payload(*m));
    // A text is read whole, NUL and all: the encryption layer decides on it.
    ASSERT_TRUE(m->GetHeadersAndText(headers, text));
    EXPECT_EQ("A: b\r\n\r\n", headers);
    EXPECT_EQ(std::string("x\0y", 3), text);

    // A payload longer than any reader takes is refused, the message unchanged.
    EXPECT_TRUE(m->SetText(std::string(MSN_MAX_PAYLOAD_LENGTH - 8, 'a')));
    EXPECT_FALSE(m->SetText(std::string(MSN_MAX_PAYLOAD_LENGTH - 7, 'b')));
    EXPECT_FALSE(m->SetHeadersAndText("A: b\r\n\r\n", std::string(MSN_MAX_PAYLOAD_LENGTH, 'c')));
    // Both refused calls left the last accepted payload in place.
    EXPECT_EQ("A: b\r\n\r\n" + std::string(MSN_MAX_PAYLOAD_LENGTH - 8, 'a'), Payload(*m));
}

TEST(MsnMessageText, BuildsPlainTextMessages)
{
    msnMessage m;
    m.BuildTextMessage("me@x.com", "you@x.com", "hi", false);
    // XXX is the length placeholder that Write later replaces with the real length.
    EXPECT_EQ("MSG me@x.com Vorn XXX\r\n", m.GetLine());
    EXPECT_TRUE(m.IsTextMessage());
    std::string text;
    m.GetText(text);
    EXPECT_EQ("hi", text);
    msnMessage n;
    n.BuildTextMessage("", "you@x.com", "hi", false);
    // An empty sender becomes "none" on the line.
    EXPECT_EQ("MSG none Vorn XXX\r\n", n.GetLine());
}

// Nickname rewriting and colours read the "msn" parameters and colours of the
// configuration.
TEST(MsnMessageNicks, DecoratesContactsTowardTheClientAndRestoresThemTowardTheServer)
{
    testnet::ScopedConfig config;
    ASSERT_TRUE(config.loaded);
    seNickConverter converter(TEXT_FORMAT_UTF8);
    // The prefix ends in a space, which appears on the wire as %20 inside the nickname.
    converter.SetPrefix("carol@x.com", "(DH) ");

    std::unique_ptr<msnMessage> nln(Make("NLN NLN Carol@X.com Carol 1342177280 %3Cmsnobj%3E\r\n"));
    nln->ConvertNicks(&converter, false, "me@x.com");
    // Only the nickname token changes; the address keeps its case, while the converter's lookup
    // goes by the lowercase address.
    EXPECT_EQ("NLN NLN Carol@X.com (DH)%20Carol 1342177280 %3Cmsnobj%3E\r\n", nln->GetLine());
    std::string value;
    EXPECT_TRUE(converter.GetStatus("carol@x.com", value));
    EXPECT_EQ("NLN", value);
    EXPECT_TRUE(converter.GetClientInfo("carol@x.com", value));
    // The client info is everything after the nickname, including its leading space.
    EXPECT_EQ(" 1342177280 %3Cmsnobj%3E", value);
    EXPECT_TRUE(converter.GetServerNick("carol@x.com", value));
    EXPECT_EQ("Carol", value);

    // Toward the server the server's nickname comes back.
    std::unique_ptr<msnMessage> rea(Make("REA 12 carol@x.com (DH)%20Carol\r\n", "", false));
    rea->ConvertNicks(&converter, true, "me@x.com");
    // The decorated nickname is swapped back for the server nickname learned from the NLN above.
    EXPECT_EQ("REA 12 carol@x.com Carol\r\n", rea->GetLine());

    struct Case
    {
        const char* line;
        bool toServer;
        const char* result;
    } cases[] = {
        {"ILN 9 AWY carol@x.com Carol 268435456\r\n", false, "ILN 9 AWY carol@x.com (DH)%20Carol 268435456\r\n"},
        {"LST N=carol@x.com F=Carol 1 2 3 carol@x.com Carol\r\n", false,
         "LST N=carol@x.com F=Carol 1 2 3 carol@x.com (DH)%20Carol\r\n"},
        {"ADD 5 AL 9 carol@x.com Carol\r\n", false, "ADD 5 AL 9 carol@x.com (DH)%20Carol\r\n"},
        {"ADD 5 AL carol@x.com (DH)%20Carol\r\n", true, "ADD 5 AL carol@x.com Carol\r\n"},
        {"JOI carol@x.com Carol\r\n", false, "JOI carol@x.com (DH)%20Carol\r\n"},
        {"IRO 1 1 1 carol@x.com Carol\r\n", false, "IRO 1 1 1 carol@x.com (DH)%20Carol\r\n"},
        {"RNG 1 1.2.3.4:1863 CKI 5.6 carol@x.com Carol\r\n", false,
         "RNG 1 1.2.3.4:1863 CKI 5.6 carol@x.com (DH)%20Carol\r\n"},
        {"MSG carol@x.com Carol 1\r\n", false, "MSG carol@x.com (DH)%20Carol 1\r\n"},
        {"MSG carol@x.com Carol 1\r\n", true, "MSG carol@x.com Carol 1\r\n"},
        // The local user is never decorated; addresses need an at sign.
        {"NLN NLN me@x.com Me 1\r\n", false, "NLN NLN me@x.com Me 1\r\n"},
        {"NLN NLN 12345 Someone 1\r\n", false, "NLN NLN 12345 Someone 1\r\n"},
        // No prefix for this contact: unchanged.
        {"NLN NLN dave@x.com Dave 1\r\n", false, "NLN NLN dave@x.com Dave 1\r\n"},
    };
    for (const Case& c : cases)
    {
        // The direction passed to Make is the opposite of toServer, matching how real traffic
        // would flow.
        std::unique_ptr<msnMessage> m(Make(c.line, "", !c.toServer));
        m->ConvertNicks(&converter, c.toServer, "me@x.com");
        EXPECT_EQ(c.result, m->GetLine()) << c.line;
    }
    EXPECT_FALSE(converter.GetStatus("me@x.com", value));

    // Offline: the status goes, the line stays.
    std::unique_ptr<msnMessage> fln(Make("FLN carol@x.com\r\n"));
    fln->ConvertNicks(&converter, false, "me@x.com");
    EXPECT_EQ("FLN carol@x.com\r\n", fln->GetLine());
    // FLN drops the recorded status for the contact but does not touch the line.
    EXPECT_FALSE(converter.GetStatus("carol@x.com", value));
}

// With prefixes and custom nicknames both turned off, the converter still learns the server
// nickname, but the line goes out unchanged.
TEST(MsnMessageNicks, LearnsNicknamesButRewritesNothingWithBothFlagsOff)
{
    testnet::ScopedConfig config(
        "<msn><parameters><prefixes>no</prefixes><customnicks>0</customnicks></parameters></msn>");
    ASSERT_TRUE(config.loaded);
    seNickConverter converter(TEXT_FORMAT_UTF8);
    converter.SetPrefix("carol@x.com", "(DH) ");
    std::unique_ptr<msnMessage> nln(Make("NLN NLN carol@x.com Carol 1\r\n"));
    nln->ConvertNicks(&converter, false, "me@x.com");
    EXPECT_EQ("NLN NLN carol@x.com Carol 1\r\n", nln->GetLine());
    std::string nick;
    EXPECT_TRUE(converter.GetServerNick("carol@x.com", nick));
    EXPECT_EQ("Carol", nick);
}

// Level 2 uses the dh colour and level 1 the unencrypted colour. The hex pairs are written in
// reverse order, so #123456 becomes CO=563412 and #ABCDEF becomes CO=efcdab.
TEST(MsnMessageColors, WritesTheLevelColourWithRedAndBlueSwapped)
{
    testnet::ScopedConfig config("<colors><dh>#123456</dh><unencrypted>#ABCDEF</unencrypted></colors>");
    ASSERT_TRUE(config.loaded);
    const std::string font = "FN=MS%20Sans%20Serif; EF=; CO=563412; CS=0; PF=0";
    struct Case
    {
        const char* headers;
        int level;
        std::string result;
    } cases[] = {
        {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n", 2,
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nX-MMS-IM-Format: " + font +
             "\r\n\r\n"},
        {"MIME-Version: 1.0\r\nX-MMS-IM-Format: FN=Arial; EF=B; CO=ff; CS=0; PF=22\r\n"
         "Content-Type: text/x-msmsgscontrol\r\n\r\n",
         2,
         "MIME-Version: 1.0\r\nX-MMS-IM-Format: " + font + "\r\nContent-Type: text/x-msmsgscontrol\r\n\r\n"},
        {"MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n\r\n", 2,
         "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n\r\n"},
        {"Content-Type: text/plain\r\n\r\n", 1,
         "Content-Type: text/plain\r\nX-MMS-IM-Format: FN=MS%20Sans%20Serif; EF=; CO=efcdab; CS=0; "
         "PF=0\r\n\r\n"},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<msnMessage> m(Make("MSG a@b.c A 1\r\n", std::string(c.headers) + "body"));
        m->Colorize(c.level);
        EXPECT_EQ(c.result + "body", Payload(*m)) << c.headers;
    }

    // This second configuration is created while the first is still in scope, and it turns
    // colouring off, so the payload is left as it was.
    testnet::ScopedConfig off("<msn><parameters><colorize>off</colorize></parameters></msn>");
    std::unique_ptr<msnMessage> plain(Make("MSG a@b.c A 1\r\n", "Content-Type: text/plain\r\n\r\nx"));
    plain->Colorize(2);
    EXPECT_EQ("Content-Type: text/plain\r\n\r\nx", Payload(*plain));
}
