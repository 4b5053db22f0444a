// The FLAP frame layer of the AIM and ICQ messages: reading and writing frames
// on loopback sockets, the TLV index, the SNAC and ICBM accessors, the user
// names, and hostile lengths.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/aim/aim_message.h"
#include "engine/icq/icq_message.h"
#include "engine/testnet.h"
#include "oscartest.h"

using namespace oscartest;

namespace
{

// Loads a frame into a message through a real socket read.
template <typename M>
std::unique_ptr<M> Load(const std::string& frame)
{
    // The Loopback pair carries the frame from its a end to its b end, and the message reads it
    // from b. The EXPECT checks record a failure without stopping, so the message comes back even
    // after a failed read and the caller's own checks then report on its fields.
    Loopback net;
    EXPECT_TRUE(net.Ok());
    EXPECT_TRUE(net.Send(frame));
    std::unique_ptr<M> m(new M());
    EXPECT_TRUE(m->Read(net.b.get(), true));
    return m;
}

// Writes the message into the a end and collects from b everything that arrives. Shutting a down
// is what ends the read loop: once the written bytes are drained, b's next read reports a count of
// zero. The buffer is 4096 bytes, so longer frames arrive over several reads and are appended in
// order.
template <typename M>
std::string WriteOut(M& m)
{
    Loopback net;
    EXPECT_TRUE(m.Write(net.a.get(), true));
    net.a->Shutdown();
    std::string out;
    char buf[4096];
    // b's flags are set to ST_SOCKET_NONE before reading, so the loop below runs on those flags
    // and not on whatever the Loopback gave b.
    net.b->SetFlags(ST_SOCKET_NONE);
    for (;;)
    {
        net.b->Read(buf, sizeof buf);
        if (net.b->LastCount() == 0)
            break;
        out.append(buf, net.b->LastCount());
    }
    return out;
}

}  // namespace

TEST(OscarFrame, FramesComeBackByteForByte)
{
    // The cases are a frame with no data, a frame whose start byte is foreign (the last argument),
    // a channel 1 frame of four leading bytes and a TLV, and 300 bytes on channel 5. Each must
    // survive a read and a write unchanged.
    const std::vector<std::string> frames = {
        Flap(2, 0x1234, ""),                                   // no data
        Flap(2, 0xFFFF, Snac(1, 2, Tlv(7, "abc")), '\x00'),    // foreign start byte
        Flap(1, 7, std::string("\0\0\0\1", 4) + Tlv(6, "cookie")),
        Flap(5, 1, std::string(300, 'z')),                     // unknown channel
    };
    for (const std::string& f : frames)
    {
        std::unique_ptr<aimMessage> m = Load<aimMessage>(f);
        // The sequence is the big-endian 16-bit value at bytes 2 and 3 of the six-byte header, and
        // the data length is the frame's size less those six bytes.
        EXPECT_EQ(GetBE16(f, 2), m->GetSequence());
        EXPECT_EQ(static_cast<int>(f.size() - 6), m->Frame().GetDataLength());
        // The rewritten frame must match the input exactly, including the foreign start byte and
        // the unknown channel.
        EXPECT_EQ(f, WriteOut(*m));
    }
    std::unique_ptr<aimMessage> empty = Load<aimMessage>(frames[0]);
    EXPECT_FALSE(empty->Frame().HasData());
    EXPECT_TRUE(empty->Frame().GetTlvIndex().empty());
}

TEST(OscarFrame, WriteStoresTheCurrentSequence)
{
    // The sequence set after the read, and not the 0x0100 that was read, is the one written into
    // bytes 2 and 3.
    std::unique_ptr<icqMessage> m = Load<icqMessage>(Flap(2, 0x0100, Snac(1, 2, "")));
    m->SetSequence(0xBEEF);
    std::string out = WriteOut(*m);
    EXPECT_EQ(0xBEEFu, GetBE16(out, 2));
}

TEST(OscarFrame, TruncatedOrLyingFramesFailCleanly)
{
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"half a header", std::string("\x2A\x02\x00", 3)},
        {"no data at all", std::string("\x2A\x02\x00\x01\x00\x10", 6)},
        {"data shorter than announced", Flap(2, 1, std::string(40, 'x')).substr(0, 30)},
        {"largest length, few bytes", std::string("\x2A\x02\x00\x01\xFF\xFF", 6) + "abc"},
    };
    for (const Case& c : cases)
    {
        Loopback net;
        ASSERT_TRUE(net.Ok());
        ASSERT_TRUE(net.Send(c.bytes));
        // Without the shutdown the reader could block, waiting for the missing bytes, and never
        // report the failure.
        net.a->Shutdown();
        aimMessage m;
        EXPECT_FALSE(m.Read(net.b.get(), false)) << c.what;
    }
    // A peer gone before the frame ends makes the write fail too.
    Loopback net;
    ASSERT_TRUE(net.Ok());
    // Dropping b closes the far end before anything is written.
    net.b.reset();
    aimMessage big;
    big.BuildTextMessage("me", "you", std::string(60000, 'w'), true);
    bool ok = true;
    // Up to 50 writes of the 60000-character message, about 3,000,000 bytes in all, are tried.
    // Writes that fit in socket buffers may still succeed, and the test expects a later one to
    // fail.
    for (int i = 0; i < 50 && ok; ++i)
        ok = big.Write(net.a.get(), true);
    EXPECT_FALSE(ok);
}

TEST(OscarFrame, TlvIndexStartsWhereEachFrameKindHasItsTlvs)
{
    const std::string tlvs = Tlv(1, "one") + Tlv(2, "two");
    struct Case
    {
        const char* what;
        bool icq;
        std::string frame;
        // Offsets count from the start of the frame data and point at TLV 1's value, past its
        // 4-byte type and length. A sign-on puts 4 bytes before the TLVs, giving 4+4=8. A SNAC
        // header is 10 bytes, giving 14, and 16 when the 0x8000 flag adds a block whose length
        // field is zero. The ICBM head with the three-letter name takes 14 bytes, giving
        // 10+14+4=28, and the client-bound form adds 4 more, giving 32. A user-online entry of
        // name, BE16(0) and BE16(2) is 8 bytes, giving 22. SNAC 2/4 is indexed only for ICQ.
        int firstValueOffset;  // of TLV 1; -1 when nothing is indexed
    } cases[] = {
        {"sign-on", false, Flap(1, 0, std::string("\0\0\0\1", 4) + tlvs), 8},
        {"sign-off", false, Flap(4, 0, tlvs), 4},
        {"login reply", false, Flap(2, 0, Snac(0x17, 3, tlvs)), 14},
        {"service redirect", false, Flap(2, 0, Snac(1, 5, tlvs)), 14},
        {"service redirect with block", false, Flap(2, 0, Snac(1, 5, BE16(0) + tlvs, 0x8000)), 16},
        {"ICBM to server", false, Flap(2, 0, Snac(4, 6, Icbm(1, "bob", false) + tlvs)), 28},
        {"ICBM to client", false, Flap(2, 0, Snac(4, 7, Icbm(1, "bob", true) + tlvs)), 32},
        {"other SNAC (AIM)", false, Flap(2, 0, Snac(2, 4, tlvs)), -1},
        {"set info (ICQ)", true, Flap(2, 0, Snac(2, 4, tlvs)), 14},
        {"user online (ICQ)", true,
         Flap(2, 0, Snac(3, 0x0B, std::string("\3bob", 4) + BE16(0) + BE16(2) + tlvs)), 22},
        {"ICBM ack (ICQ)", true, Flap(2, 0, Snac(4, 0x0B, Icbm(2, "bob", false) + tlvs)), -1},
        {"login reply (ICQ)", true, Flap(2, 0, Snac(0x17, 3, tlvs)), 14},
        {"other SNAC (ICQ)", true, Flap(2, 0, Snac(0x17, 7, tlvs)), -1},
    };
    for (const Case& c : cases)
    {
        // The constructor's flag picks the ICQ rules, which decide which SNACs get an index at
        // all.
        oscarFrame f(c.icq);
        Loopback net;
        ASSERT_TRUE(net.Send(c.frame));
        ASSERT_TRUE(f.Read(net.b.get()));
        EXPECT_EQ(c.firstValueOffset, f.FindTlv(1)) << c.what;
        if (c.firstValueOffset >= 0)
        {
            EXPECT_EQ("one", f.GetTlvString(1)) << c.what;
            EXPECT_EQ("two", f.GetTlvString(2)) << c.what;
        }
    }
}

TEST(OscarFrame, TlvIndexKeepsTheLaterDuplicateAndStopsAtBrokenLengths)
{
    oscarFrame f(false);
    // TLV 1 appears twice and the later value wins. The trailing BE16(9)+BE16(0) is a type and a
    // zero length with nothing after it.
    f.Build(4, Tlv(1, "first") + Tlv(1, "second") + Tlv(3, "x") + BE16(9) + BE16(0));
    EXPECT_EQ("second", f.GetTlvString(1));
    EXPECT_TRUE(f.HasTlv(3));
    EXPECT_FALSE(f.HasTlv(9));  // an empty TLV at the very end is not seen

    // TLV 2 claims 50 bytes, but only the 13 bytes of "short" and TLV 3 follow. The walk stops
    // there, so neither TLV 2 nor the TLV 3 behind it is indexed.
    f.Build(4, Tlv(1, "ok") + BE16(2) + BE16(50) + "short" + Tlv(3, "late"));
    EXPECT_TRUE(f.HasTlv(1));
    EXPECT_FALSE(f.HasTlv(2));
    EXPECT_FALSE(f.HasTlv(3));
    // No length is given for the very end of the data, or for offset 3, which falls inside the
    // first TLV's header. An offset far past the data gives an empty string rather than reading
    // beyond it.
    EXPECT_EQ(-1, f.GetTlvLength(f.GetDataLength()));
    EXPECT_EQ(-1, f.GetTlvLength(3));
    EXPECT_EQ("", f.GetTlvStringAt(100000));
}

TEST(OscarFrame, TlvStringEndsAtNulAndReplacementKeepsTheRest)
{
    oscarFrame f(false);
    const std::string before = Tlv(1, std::string("ab\0cd", 5));
    const std::string after = Tlv(6, "tail");
    f.Build(4, before + Tlv(5, "10.0.0.1:5190") + after);
    // The value is read as text only up to its first NUL, so "ab\0cd" gives "ab".
    EXPECT_EQ("ab", f.GetTlvString(1));

    // The 13-byte address is replaced by a 15-byte one. The bytes before and after stay as they
    // were, the stored data length grows to match, and the index is rebuilt so TLV 6 is found at
    // its shifted offset.
    ASSERT_TRUE(f.SetTlvString(5, "127.0.0.1:40000"));
    EXPECT_EQ(before + Tlv(5, "127.0.0.1:40000") + after, f.GetData());
    EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength());
    EXPECT_EQ("tail", f.GetTlvString(6));  // index rebuilt
    EXPECT_FALSE(f.SetTlvString(7, "absent"));

    // A rewrite past what a frame can carry is refused and changes nothing.
    const std::string held = f.GetData();
    // The data is 9+19+8=36 bytes. Swapping TLV 5's 15-byte value for 0xFFF0 bytes would make
    // 36-15+65520=65541, which is more than a 16-bit frame length can hold. The call returns false
    // and the data is left as it was, as is the call with offset -1.
    EXPECT_FALSE(f.ReplaceTlvValue(f.FindTlv(5), std::string(0xFFF0, 'x')));
    EXPECT_EQ(held, f.GetData());
    EXPECT_FALSE(f.ReplaceTlvValue(-1, "x"));
}

TEST(OscarFrame, EitherLoginReplyIsARedirectOnBothNetworks)
{
    // A redirect needs both the address in TLV 5 and the cookie in TLV 6. The cases drop one or
    // the other, or use SNAC 0x17/7, and each case runs through both message kinds.
    const std::string tlvs = Tlv(1, "Someone") + Tlv(5, "1.2.3.4:5190") + Tlv(6, "cookie");
    const struct
    {
        const char* what;
        int channel;
        std::string data;
        bool redirect;
    } cases[] = {
        {"SNAC 0x17/3", 2, Snac(0x17, 3, tlvs), true},
        {"channel 4", 4, tlvs, true},
        {"channel 4 without an address (an error, a sign-off)", 4,
         Tlv(1, "Someone") + Tlv(8, BE16(5)) + Tlv(6, "cookie"), false},
        {"SNAC 0x17/3 without a cookie", 2, Snac(0x17, 3, Tlv(1, "Someone") + Tlv(5, "1.2.3.4:5190")),
         false},
        {"another SNAC", 2, Snac(0x17, 7, tlvs), false},
    };
    for (const auto& c : cases)
    {
        for (bool icq : {false, true})
        {
            aimMessage aim;
            icqMessage icqm;
            // The redirect calls go through the shared base type, while the frame is reached
            // through each concrete message.
            seAbstractMessage& m = icq ? static_cast<seAbstractMessage&>(icqm) : aim;
            oscarFrame& f = icq ? icqm.Frame() : aim.Frame();
            const std::string what = std::string(c.what) + (icq ? " (ICQ)" : " (AIM)");
            f.Build(c.channel, c.data);
            // ASSERT stops the test here, because the address checks below make no sense for a
            // frame that was not taken as a redirect.
            ASSERT_EQ(c.redirect, m.IsServerRedirect()) << what;
            if (!c.redirect)
                continue;
            EXPECT_EQ("1.2.3.4:5190", m.GetRedirectAddress()) << what;
            m.SetRedirectAddress("127.0.0.1:4000");
            EXPECT_EQ("127.0.0.1:4000", m.GetRedirectAddress()) << what;
            // Rewriting the address leaves the cookie in TLV 6 as it was.
            EXPECT_EQ("cookie", f.GetTlvString(6)) << what;
            // Either form teaches the local user, lower-cased.
            EXPECT_EQ("someone", m.GetLocalUser()) << what;
        }
    }
}

TEST(OscarFrame, SnacAndIcbmAccessorsRejectShortAndForeignFrames)
{
    oscarFrame f(false);
    // With only two data bytes the family 4 can be read, but the subtype cannot and comes back as
    // 0.
    f.Build(2, std::string("\x00\x04", 2));
    EXPECT_EQ(4, f.GetSnacFamily());
    EXPECT_EQ(0, f.GetSnacSubtype());
    // A 10-byte SNAC header plus 8 bytes ends at offset 18, so the 2-byte ICBM channel, which
    // would sit at 18 and 19, is missing and 0 is returned.
    f.Build(2, Snac(4, 6, std::string(8, 'c')));  // 18 bytes: no ICBM channel
    EXPECT_EQ(0, f.GetIcbmChannel());
    f.Build(2, Snac(4, 6, Icbm(2, "x", false)));
    EXPECT_EQ(2, f.GetIcbmChannel());
    // On channel 4 the same bytes are not read as a SNAC, so both accessors give 0.
    f.Build(4, Snac(4, 6, Icbm(2, "x", false)));  // not a SNAC channel
    EXPECT_EQ(0, f.GetSnacFamily());
    EXPECT_EQ(0, f.GetIcbmChannel());

    // SNAC 4/0x0B gives its ICBM channel only to a frame built with the ICQ flag.
    const std::string ack = Snac(4, 0x0B, Icbm(2, "x", false));
    f.Build(2, ack);
    EXPECT_EQ(0, f.GetIcbmChannel());
    oscarFrame g(true);
    g.Build(2, ack);
    EXPECT_EQ(2, g.GetIcbmChannel());
}

TEST(OscarFrame, UserNames)
{
    struct Case
    {
        const char* what;
        bool icq;
        int channel;
        std::string data;
        std::string local;
        std::string peer;
    } cases[] = {
        {"sign-off", false, 4, Tlv(1, "Mixed Case"), "mixed case", ""},
        {"login reply", false, 2,
         Snac(0x17, 3, Tlv(1, "Mixed Case") + Tlv(5, "1.2.3.4:5190") + Tlv(6, "cookie")),
         "mixed case", ""},
        {"login reply (ICQ)", true, 2,
         Snac(0x17, 3, Tlv(1, "123456") + Tlv(5, "1.2.3.4:5190") + Tlv(6, "cookie")), "123456", ""},
        // A refused login names an account that did not sign on.
        {"login error reply", false, 2, Snac(0x17, 3, Tlv(1, "Mixed Case") + Tlv(8, BE16(5))), "",
         ""},
        {"login error reply (ICQ)", true, 2, Snac(0x17, 3, Tlv(1, "123456") + Tlv(8, BE16(5))), "",
         ""},
        {"own info", false, 2,
         Snac(1, 0x0F, std::string("\x07") + "AlIcE S" + BE16(0) + BE16(0)), "alice s", ""},
        {"own info after a block", false, 2,
         Snac(1, 0x0F, BE16(2) + "zz" + std::string("\x03") + "Bob" + BE16(0) + BE16(0), 0x8000),
         "bob", ""},
        // The block's length is all 16 bits: its low byte alone (0) would make
        // the block's first byte the name's length.
        {"own info after a 256-byte block", true, 2,
         Snac(1, 0x0F, BE16(256) + "\x05" + std::string(255, 'z') + std::string("\x03") + "Bob" +
                           BE16(0) + BE16(0),
              0x8000),
         "bob", ""},
        {"own info name past the end", false, 2, Snac(1, 0x0F, std::string("\x09") + "ab"), "", ""},
        {"own info block past the end", false, 2, Snac(1, 0x0F, BE16(200) + "zz", 0x8000), "", ""},
        {"own info block past the end by its high byte", false, 2,
         Snac(1, 0x0F, BE16(0x0102) + "\x01" + "zz" + BE16(0) + BE16(0), 0x8000), "", ""},
        {"ICBM sender", false, 2, Snac(4, 7, Icbm(1, "Carol B", true) + MessageData("hi")), "",
         "carol b"},
        {"ICBM name to the last byte", false, 2, Snac(4, 6, Icbm(1, "Carol", false)), "", ""},
        {"offline", false, 2, Snac(3, 0x0C, std::string("\x04") + "DAVE" + BE16(0) + BE16(0)), "",
         "dave"},
        {"offline name past the end", false, 2, Snac(3, 0x0C, std::string("\x09") + "DAVE"), "",
         ""},
        {"online (AIM has no peer)", false, 2,
         Snac(3, 0x0B, std::string("\x03") + "Eve" + BE16(0) + BE16(0)), "", ""},
        {"online (ICQ)", true, 2, Snac(3, 0x0B, std::string("\x03") + "Eve" + BE16(0) + BE16(0)),
         "", "eve"},
    };
    for (const Case& c : cases)
    {
        // The ICQ flag matters here: the same SNAC 3/0x0B names a peer only for ICQ.
        oscarFrame f(c.icq);
        f.Build(c.channel, c.data);
        EXPECT_EQ(c.local, f.GetLocalUser()) << c.what;
        EXPECT_EQ(c.peer, f.GetPeerUser()) << c.what;
    }
}

TEST(OscarFrame, ScreenNamesCompareWithoutCaseAndBlanks)
{
    const struct
    {
        std::string name;
        std::string normalized;
    } cases[] = {
        {"Alice Smith", "alicesmith"},
        {"alicesmith", "alicesmith"},
        {" ALICE  SMITH ", "alicesmith"},
        {"Alice@Example.com", "alice@example.com"},  // ICQ accounts named by e-mail
        {"123456", "123456"},
        {"\xC4rger\tX", "\xC4rger\tx"},  // only ASCII letters fold, only blanks go
        {"   ", ""},
    };
    // Only spaces are removed and only A to Z are folded, so the tab and the 0xC4 byte pass
    // through unchanged. A name of nothing but spaces becomes empty.
    for (const auto& c : cases)
        EXPECT_EQ(c.normalized, OscarNormalizeName(c.name)) << c.name;
}

TEST(OscarFrame, ExtendedDataBlockIsFoundOnlyBehindTheFirstInnerTlv)
{
    oscarFrame f(true);
    // The returned offset points at the value: its first byte is 0x1B, and the type field four
    // bytes earlier holds 0x2711.
    f.Build(2, Snac(4, 7, Icbm(2, "bob", true) + Rendezvous(ExtendedBlock(std::string("hi\0", 3), Colours()))));
    const int x = f.FindExtendedDataTlv();
    ASSERT_GT(x, 0);
    EXPECT_EQ(0x1B, f.ByteAt(x));
    EXPECT_EQ(0x2711u, f.GetBE16(x - 4));

    // An inner TLV whose length points past the data ends the walk.
    std::string value = BE16(0) + std::string(24, 'K') + Tlv(0x0A, BE16(1)) + BE16(0x0F) +
                        BE16(0xFFF0) + std::string(60, '\x27');
    f.Build(2, Snac(4, 7, Icbm(2, "bob", true) + Tlv(5, value)));
    EXPECT_EQ(-1, f.FindExtendedDataTlv());
}

// Frames of random bytes, in every kind of frame the modules look into, must
// never make an accessor or a rewrite touch memory outside the data.
TEST(OscarFrame, RandomFramesAreHandledWithoutFault)
{
    testnet::ScopedConfig config;  // the dumps go to its log file
    // The fixed seed makes every run build the same 3000 frames, so a failing round can be
    // repeated.
    srand(12345);
    const std::string heads[] = {
        Snac(4, 6, ""), Snac(4, 7, ""), Snac(4, 0x0B, ""), Snac(3, 0x0B, ""), Snac(3, 0x0C, ""),
        Snac(1, 0x0F, "", 0x8000), Snac(2, 4, ""), Snac(0x17, 3, ""), Snac(1, 5, "", 0x8000),
    };
    for (int round = 0; round < 3000; ++round)
    {
        // The heads are used in turn, so each of the nine layouts gets every ninth round.
        const std::string& head = heads[round % (sizeof heads / sizeof heads[0])];
        std::string body(static_cast<size_t>(rand() % 200), '\0');
        for (char& c : body)
            c = static_cast<char>(rand() % 4 == 0 ? rand() % 3 : rand());
        if (body.size() > 12 && round % 2 == 0)
            body[2] = static_cast<char>(round % 3);  // a plausible ICBM channel
        // Every seventh round uses a random channel from 1 to 4, and all other rounds use channel
        // 2, where the SNAC heads are read.
        const int channel = round % 7 == 0 ? 1 + rand() % 4 : 2;
        // The same bytes go first to an AIM message and then to an ICQ message, which also runs
        // its capability and user-online calls. The test asserts nothing here: it passes as long
        // as every call returns.
        for (int which = 0; which < 2; ++which)
        {
            std::unique_ptr<seAbstractMessage> m;
            if (which == 0)
            {
                aimMessage* a = new aimMessage();
                a->Frame().Build(channel, head + body);
                m.reset(a);
            }
            else
            {
                icqMessage* i = new icqMessage();
                i->Frame().Build(channel, head + body);
                int edition = 0;
                i->FindCapabilityMarker(edition);
                i->AddCapabilityMarker();
                i->ScrubUserOnline();
                m.reset(i);
            }
            std::string headers;
            std::string text;
            m->GetPeerUser();
            m->GetLocalUser();
            m->IsServerRedirect();
            m->IsTextMessage();
            m->GetHeadersAndText(headers, text);
            m->SetHeadersAndText("KeyNum: 1\r\n", "replacement text");
            m->Colorize(2);
            m->StripControlHeaders();
            m->Dump();
        }
    }
}

// Well-formed frames of every layout with a few bytes changed or the end cut
// off: lengths that lie about what follows must never lead a reader or a
// rewrite outside the data, and a rewrite that succeeds leaves a frame whose
// own length matches its data.
TEST(OscarFrame, DamagedFramesOfEveryLayoutAreHandledWithoutFault)
{
    testnet::ScopedConfig config;
    const std::string nul(1, '\0');
    // Two chunks, each given a little-endian 16-bit length and then exactly that many bytes (27
    // and 14).
    std::string chunks = LE16(27) + std::string(27, 'a') + LE16(14) + std::string(14, 'b');
    std::string plugin = LE16(2) + "HH" + LE16(20) + BE16(0) + LE16(6) + BE16(0) + "plugin" +
                         std::string(10, 'p');
    const std::string frames[] = {
        Snac(4, 6, Icbm(1, "bob", false) + MessageData("text" + nul + "KeyNum: 1\r\n")),
        Snac(4, 7, Icbm(1, "bob", true) + MessageData(Utf16("text") + PRIVET_UTF16 + GRIN_UTF16, 2)),
        Snac(4, 7, Icbm(2, "bob", true) + Rendezvous(ExtendedBlock("hi" + nul, Colours()))) +
            ICQ_RTF_CLIENT_TRAILER,
        Snac(4, 7, Icbm(2, "bob", true) + Rendezvous(ExtendedBlock(nul, plugin + Colours(), 0x1A))),
        Snac(4, 0x0B, Icbm(2, "bob", false) + BE16(3) + chunks + std::string("\x1A\x00", 2) +
                          LE16(0) + LE16(0) + LE16(1) + nul + plugin),
        Snac(4, 0x0B, Icbm(2, "bob", false) + BE16(3) + chunks + std::string("\x01\x00", 2) +
                          LE16(0) + LE16(0) + LE16(3) + "ok" + nul + Colours()),
        Snac(3, 0x0B, std::string("\3bob", 4) + BE16(0) + BE16(3) + Tlv(0x0C, std::string(12, 'd')) +
                          Tlv(0x0A, "abcd") + Tlv(0x0D, OSCAR_CAPABILITY_MARKER)),
        Snac(1, 0x0F, BE16(2) + "zz" + std::string("\3Bob", 4) + BE16(0) + BE16(0), 0x8000),
        Snac(2, 4, Tlv(5, std::string(32, 'c'))),
        Snac(0x17, 3, Tlv(1, "me") + Tlv(5, "1.2.3.4:5190") + Tlv(6, "cookie")),
        Snac(4, 6, Icbm(1, "bob", false) +
                       Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "one") +
                                  Fragment(1, Utf16("two"), 2)) +
                       MessageData("three")),
        Snac(4, 6, Icbm(2, "bob", false) + Rendezvous(ExtendedBlock("a" + nul, Colours())) +
                       Rendezvous(ExtendedBlock("b" + nul, plugin + Colours(), 0x1A))),
    };
    srand(777);
    int rewritten = 0;
    for (int round = 0; round < 4000; ++round)
    {
        std::string data = frames[round % (sizeof frames / sizeof frames[0])];
        // Each round changes 1 to 4 bytes of a copy of one of the twelve frames, taken in turn.
        const int changes = 1 + rand() % 4;
        for (int i = 0; i < changes; ++i)
        {
            const size_t at = static_cast<size_t>(rand()) % data.size();
            // Skip the SNAC family and subtype now and then so that the
            // layout stays recognisable.
            if (at < 4 && round % 3 != 0)
                continue;
            // One change in five writes 0xFF, which makes the largest lengths and counts likely
            // wherever it lands.
            data[at] = static_cast<char>(rand() % 5 == 0 ? 0xFF : rand());
        }
        // Every fourth round also cuts the data to a random length from 0 up to its full size.
        if (round % 4 == 0)
            data.resize(static_cast<size_t>(rand()) % (data.size() + 1));

        for (int which = 0; which < 2; ++which)
        {
            aimMessage aim;
            icqMessage icq;
            seAbstractMessage* m = which == 0 ? static_cast<seAbstractMessage*>(&aim) : &icq;
            oscarFrame& f = which == 0 ? aim.Frame() : icq.Frame();
            // Every eleventh round builds on channel 4, where none of the SNAC layouts should be
            // recognised.
            f.Build(round % 11 == 0 ? 4 : 2, data);
            std::string headers;
            std::string text;
            m->GetPeerUser();
            m->GetLocalUser();
            m->GetRedirectAddress();
            m->IsTextMessage();
            m->GetHeadersAndText(headers, text);
            f.FindExtendedDataTlv();
            if (which == 1)
            {
                int edition = 0;
                icq.FindCapabilityMarker(edition);
                icq.AddCapabilityMarker();
                icq.ScrubUserOnline();
            }
            m->SetRedirectAddress("127.0.0.1:1");
            m->SetHeadersAndText("KeyNum: 1\r\n", std::string(static_cast<size_t>(rand() % 40), 'r'));
            m->Colorize(2);
            m->StripControlHeaders();
            // What reads can be rewritten, and nothing else.
            const bool readable = f.ReadText(text) == OSCAR_TEXT_READ;
            const bool written = which == 0 ? aim.SetMessageBytes("x") : icq.SetMessageBytes("x");
            EXPECT_EQ(readable, written) << round;
            if (written)
            {
                ++rewritten;
                EXPECT_EQ(OSCAR_TEXT_READ, f.ReadText(text)) << round;
            }
            // Whatever the calls above did, the stored data length must still equal the real size
            // of the data.
            EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength());

            // Every text that reads is rewritten at once, and reads back.
            std::vector<oscarTextPart> parts = f.GetTextParts();
            std::vector<std::pair<size_t, std::string>> all;
            for (size_t i = 0; i < parts.size(); ++i)
                if (parts[i].state == OSCAR_TEXT_READ)
                    all.emplace_back(i, "y");
            if (!all.empty() && f.SetTextParts(all))
            {
                const std::vector<oscarTextPart> again = f.GetTextParts();
                ASSERT_EQ(parts.size(), again.size()) << round;
                for (const auto& written : all)
                    EXPECT_EQ("y", again[written.first].text) << round;
                EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength());
            }
            aimMessage ack;
            ack.MakeIcbmAck(aim);
        }
    }
    // The damage left most frames readable enough to be rewritten.
    EXPECT_GT(rewritten, 500);
}

TEST(OscarFrame, DumpAndRenumberingAreLogged)
{
    testnet::ScopedConfig config;
    icqMessage m;
    m.Frame().Build(2, Snac(4, 7, Icbm(1, "bob", true) + MessageData("hi")));
    // Renumbering from 0 to 7 is logged as "Sequence 0x0000 ==> 0x0007".
    m.SetSequence(7);
    m.Dump();
    aimMessage signon;
    signon.Frame().Build(1, std::string("\0\0\0\1", 4) + Tlv(6, "cookie"));
    signon.Dump();
    const std::string log = config.Log();
    EXPECT_NE(std::string::npos, log.find("ICQ: Sequence 0x0000 ==> 0x0007\n"));
    EXPECT_NE(std::string::npos,
              log.find("Channel: 2\nSeq: 0x0007\r\nSNAC: 0x0004/0x0007\n-----\n"));
    EXPECT_NE(std::string::npos, log.find("Message: hi\n"));
    // The sign-on data is 4 leading bytes plus TLV 6 with its 6-byte cookie: 4+4+6=14. The dump
    // also lists TLV 6, which is what the "6 ==> " check looks for.
    EXPECT_NE(std::string::npos, log.find("DataLen: 14\nChannel: 1\nSeq: 0x0000\n-----\n"));
    EXPECT_NE(std::string::npos, log.find("6 ==> "));
}
