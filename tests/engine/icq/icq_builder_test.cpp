// Frames the OSCAR modules build themselves (control messages, plain texts,
// the ICBM acknowledgement), the ICQ capability marker and the scrubbing of
// buddies' addresses.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/aim/aim_message.h"
#include "engine/convnet.h"
#include "engine/icq/icq_message.h"
#include "engine/aim/oscartest.h"

using namespace oscartest;

namespace
{

// A single zero byte: the AIM control message's text is expected to be this byte followed by the
// whole control text.
const std::string NUL(1, '\0');

// Builds a SNAC of family 3, subtype 0x0B, whose body is a one-byte name length, the name, a
// 16-bit zero, a 16-bit two and then the given TLVs; the one-byte length limits it to names of at
// most 255 bytes.
std::string UserOnline(const std::string& name, const std::string& tlvs)
{
    return Snac(3, 0x0B, static_cast<char>(name.size()) + name + BE16(0) + BE16(2) + tlvs);
}

}  // namespace

// The whole 100-byte control text travels in the message-data TLV. Of the 144 data bytes, 118 are
// that TLV's 4-byte header plus its 114 bytes, which leaves 26 for the SNAC and ICBM headers
// carrying the five-byte peer name.
TEST(OscarBuilder, AimControlMessageHidesTheWholeControlText)
{
    aimMessage m;
    const std::string control(100, 'c');
    m.BuildControlMessage("me", "abcde", control, true);
    const oscarFrame& f = m.Frame();
    // 0x2A is the start byte that opens every FLAP frame.
    EXPECT_EQ(0x2A, f.GetHeader()[0]);
    EXPECT_EQ(2, f.GetChannel());
    EXPECT_EQ(0, m.GetSequence());
    EXPECT_EQ(144, f.GetDataLength());
    EXPECT_TRUE(f.IsSnac(4, 6));
    EXPECT_EQ(1, f.GetIcbmChannel());
    const int t = f.FindMessageDataTlv();
    EXPECT_EQ(114, f.GetTlvLength(t));
    EXPECT_EQ(105u, f.GetBE16(t + 7));
    EXPECT_EQ("abcde", m.GetPeerUser());

    std::string headers;
    std::string text;
    m.GetHeadersAndText(headers, text);
    EXPECT_EQ(control, headers);
    EXPECT_EQ(NUL + control, text);
}

// For ICQ the control text goes into an extended-data TLV nested inside the channel-2 rendezvous
// TLV. The rendezvous TLV ends exactly at the frame's end, and the capability marker sits 4 bytes
// into the extended data.
TEST(OscarBuilder, IcqControlMessageIsARendezvousWithTheMarker)
{
    icqMessage m;
    const std::string control(100, 'c');
    m.BuildControlMessage("me", "12345", control, false);
    const oscarFrame& f = m.Frame();
    EXPECT_TRUE(f.IsSnac(4, 6));
    EXPECT_EQ(2, f.GetIcbmChannel());
    const int r = f.FindRendezvousTlv();
    const int x = f.FindExtendedDataTlv();
    ASSERT_GT(x, r);
    EXPECT_EQ(221, f.GetTlvLength(r));
    EXPECT_EQ(177, f.GetTlvLength(x));
    // Read little-endian, unlike the TLV lengths, and two more than the 100-byte control text.
    EXPECT_EQ(102u, f.GetLE16(x + 51));
    EXPECT_EQ(OSCAR_CAPABILITY_MARKER, f.GetData().substr(x + 4, 16));
    EXPECT_EQ(f.GetDataLength(), r + f.GetTlvLength(r));

    std::string headers;
    std::string text;
    m.GetHeadersAndText(headers, text);
    // The ICQ form hands the control text back only as headers, with an empty text.
    EXPECT_EQ("", text);
    EXPECT_EQ(control, headers);
    EXPECT_TRUE(m.IsTextMessage());
    EXPECT_EQ("12345", m.GetPeerUser());
}

// The 158 data bytes are the six-byte sender name, "hey" and a fixed 149 bytes; the sender is
// reported as the peer in lower case.
TEST(OscarBuilder, Channel2MessageTowardTheClientNamesTheSender)
{
    icqMessage m;
    m.BuildChannel2Message("Sender", "me", "hey", false);
    const oscarFrame& f = m.Frame();
    EXPECT_TRUE(f.IsSnac(4, 7));
    EXPECT_EQ(6 + 145 + 3 + 4, f.GetDataLength());
    EXPECT_EQ("sender", m.GetPeerUser());
    std::string text;
    m.GetText(text);
    EXPECT_EQ("hey", text);
}

// AIM and ICQ build byte-identical plain texts. Toward the server (subtype 6) the peer is the
// recipient "bob" and the length is 3 + 5 + 38 = 46. Toward the client (subtype 7) the peer is the
// sender "alice" and 4 more bytes follow: 5 + 5 + 38 + 4 = 52.
TEST(OscarBuilder, PlainTextBuilders)
{
    struct Case
    {
        bool toServer;
        std::string name;
        int subtype;
        int length;
    } cases[] = {{true, "bob", 6, 3 + 5 + 38}, {false, "alice", 7, 5 + 5 + 38 + 4}};
    for (const Case& c : cases)
    {
        aimMessage aim;
        icqMessage icq;
        aim.BuildTextMessage("alice", "bob", "hello", c.toServer);
        icq.BuildTextMessage("alice", "bob", "hello", c.toServer);
        EXPECT_EQ(aim.Frame().GetData(), icq.Frame().GetData());
        EXPECT_TRUE(aim.Frame().IsSnac(4, c.subtype));
        EXPECT_EQ(c.length, aim.Frame().GetDataLength());
        EXPECT_EQ(c.name, aim.GetPeerUser());
        std::string text;
        aim.GetText(text);
        EXPECT_EQ("hello", text);
    }
}

// 255 is the largest name a one-byte length holds, and it is built and written. At 256 every
// builder leaves no peer and Write fails, and the log holds exactly one line, the one naming the
// size.
TEST(OscarBuilder, ScreenNamesLongerThanTheirOneByteLengthAreRefused)
{
    convnet::ScopedConfig config;
    Loopback net;
    ASSERT_TRUE(net.Ok());
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    const struct
    {
        const char* what;
        std::function<void(seAbstractMessage&, const std::string&)> build;
        bool icq;
    } builders[] = {
        {"AIM control", [](seAbstractMessage& m, const std::string& name) {
             m.BuildControlMessage("me", name, "x", true); }, false},
        {"AIM text", [](seAbstractMessage& m, const std::string& name) {
             m.BuildTextMessage("me", name, "x", true); }, false},
        {"AIM text toward the client", [](seAbstractMessage& m, const std::string& name) {
             m.BuildTextMessage(name, "me", "x", false); }, false},
        {"ICQ control", [](seAbstractMessage& m, const std::string& name) {
             m.BuildControlMessage("me", name, "x", true); }, true},
        {"ICQ text", [](seAbstractMessage& m, const std::string& name) {
             m.BuildTextMessage("me", name, "x", true); }, true},
        {"ICQ channel 2 toward the client", [](seAbstractMessage& m, const std::string& name) {
             // The cast holds because this entry's icq flag makes it run only on an icqMessage.
             static_cast<icqMessage&>(m).BuildChannel2Message(name, "me", "x", false); }, true},
    };
    for (const auto& b : builders)
    {
        // The cast gives both arms of the conditional the common type seAbstractMessage*.
        std::unique_ptr<seAbstractMessage> fits(b.icq ? static_cast<seAbstractMessage*>(new icqMessage)
                                                      : new aimMessage);
        b.build(*fits, longest);
        EXPECT_EQ(longest, fits->GetPeerUser()) << b.what;
        EXPECT_TRUE(fits->Write(net.a.get(), true)) << b.what;

        // Cleared before each refused build so the log counts below see only that build's lines.
        config.ClearLog();
        std::unique_ptr<seAbstractMessage> refused(b.icq ? static_cast<seAbstractMessage*>(new icqMessage)
                                                         : new aimMessage);
        b.build(*refused, tooLong);
        EXPECT_EQ("", refused->GetPeerUser()) << b.what;
        EXPECT_FALSE(refused->Write(net.a.get(), true)) << b.what;
        EXPECT_EQ(1u, config.LogLines("").size()) << b.what << ": " << config.Log();
        EXPECT_EQ(1u, config.LogLines("screen name of 256 bytes is too long").size()) << b.what;
    }
}

TEST(OscarBuilder, ControlTextsTooLongForAFrameAreNeverWritten)
{
    Loopback net;
    ASSERT_TRUE(net.Ok());
    aimMessage aim;
    // 70000 bytes exceed the 65535 a 16-bit FLAP length can state, so Write refuses the frame.
    aim.BuildControlMessage("me", "bob", std::string(70000, 'c'), true);
    EXPECT_FALSE(aim.Write(net.a.get(), true));
    icqMessage icq;
    icq.BuildControlMessage("me", "bob", std::string(70000, 'c'), true);
    EXPECT_FALSE(icq.Write(net.a.get(), true));
    // A fitting one afterwards is fine again.
    aim.BuildControlMessage("me", "bob", "ok", true);
    EXPECT_TRUE(aim.Write(net.a.get(), true));
}

// The acknowledgement is a SNAC 4/0x0C carrying the source's ICBM header and no message data,
// hence no TLVs.
TEST(OscarBuilder, IcbmAcknowledgement)
{
    aimMessage source;
    source.Frame().Build(2, Snac(4, 6, Icbm(1, "bob", false) + MessageData("hi"), 0) );
    aimMessage ack;
    ASSERT_TRUE(ack.MakeIcbmAck(source));
    const std::string expected = Snac(4, 0x0C, Icbm(1, "bob", false));
    EXPECT_EQ(expected, ack.Frame().GetData());
    EXPECT_TRUE(ack.Frame().GetTlvIndex().empty());
    EXPECT_EQ(0x2A, ack.Frame().GetHeader()[0]);

    struct Case
    {
        const char* what;
        int channel;
        std::string data;
    } refused[] = {
        {"server to client", 2, Snac(4, 7, Icbm(1, "bob", true) + MessageData("hi"))},
        {"name past the data", 2, Snac(4, 6, Icbm(1, "bob", false)).substr(0, 22)},
        {"too short", 2, Snac(4, 6, std::string(6, 'c'))},
        {"not a SNAC", 4, Snac(4, 6, Icbm(1, "bob", false))},
    };
    for (const Case& c : refused)
    {
        source.Frame().Build(c.channel, c.data);
        EXPECT_FALSE(ack.MakeIcbmAck(source)) << c.what;
        // A refused source must also empty the acknowledgement left by the earlier successful
        // call.
        EXPECT_FALSE(ack.Frame().HasData()) << c.what;
    }
}

// The refusal is a SNAC 4/1 with zero flags, the source's request id copied in and a trailing
// 16-bit 0x0D. A server's message, an acknowledgement, a frame cut inside its 10-byte SNAC header
// and a frame on another channel are each refused.
TEST(OscarBuilder, IcbmRefusalAnswersOnlyAClientsMessage)
{
    const std::string id("\x01\x02\x03\x04", 4);
    std::string message = Snac(4, 6, Icbm(1, "bob", false) + MessageData("hi"));
    // Bytes 6 to 9 of the SNAC header are its request id; distinct bytes there show that the
    // refusal copies them.
    message.replace(6, 4, id);
    oscarFrame source(true);
    oscarFrame refusal(true);
    source.Build(2, message);
    ASSERT_TRUE(refusal.BuildIcbmRefusal(source));
    EXPECT_EQ(BE16(4) + BE16(1) + BE16(0) + id + BE16(0x0D), refusal.GetData());
    EXPECT_EQ(2, refusal.GetChannel());

    const struct
    {
        const char* what;
        int channel;
        std::string data;
    } others[] = {
        {"a message from the server", 2, Snac(4, 7, Icbm(1, "bob", true) + MessageData("hi"))},
        {"an acknowledgement", 2, AckLayout("ok")},
        {"a header cut short", 2, message.substr(0, 9)},
        {"not a SNAC", 4, message},
    };
    for (const auto& c : others)
    {
        source.Build(c.channel, c.data);
        EXPECT_FALSE(refusal.BuildIcbmRefusal(source)) << c.what;
        // A failed build leaves the refusal empty rather than holding the previous answer.
        EXPECT_FALSE(refusal.HasData()) << c.what;
    }
}

// The 16-byte marker is appended to capability TLV 5 of a SNAC 2/4, growing it from 32 to 48 bytes
// and leaving TLV 6 intact. A SNAC 2/4 without TLV 5, or TLV 5 in another SNAC, is left byte for
// byte.
TEST(IcqMarker, TheClientsCapabilityListGainsTheMarker)
{
    icqMessage m;
    const std::string caps(32, 'k');
    m.Frame().Build(2, Snac(2, 4, Tlv(5, caps) + Tlv(6, "x")));
    m.AddCapabilityMarker();
    const int v = m.Frame().FindTlv(5);
    EXPECT_EQ(48, m.Frame().GetTlvLength(v));
    EXPECT_EQ(caps + OSCAR_CAPABILITY_MARKER, m.Frame().GetData().substr(v, 48));
    EXPECT_EQ("x", m.Frame().GetTlvString(6));

    const std::string without = Snac(2, 4, Tlv(6, "x"));
    m.Frame().Build(2, without);
    m.AddCapabilityMarker();
    EXPECT_EQ(without, m.Frame().GetData());
    const std::string other = Snac(3, 0x0B, Tlv(5, caps));
    m.Frame().Build(2, other);
    m.AddCapabilityMarker();
    EXPECT_EQ(other, m.Frame().GetData());
}

// The list in TLV 0x0D of a SNAC 3/0x0B is searched from its end, as the cases show: in 20 bytes a
// marker ending the list is found, one at offset 0 is not. Edition 0 is the plain marker and 1 the
// pro one; with both present, the one nearer the end wins.
TEST(IcqMarker, BuddyListsAreSearchedFromTheirEnd)
{
    const std::string mark = OSCAR_CAPABILITY_MARKER;
    const std::string pro = OSCAR_CAPABILITY_MARKER_PRO;
    struct Case
    {
        const char* what;
        std::string list;
        bool found;
        int edition;
    } cases[] = {
        {"marker in the last 16 of 20", "abcd" + mark, true, 0},
        {"marker in the first 16 of 20", mark + "abcd", false, 0},
        {"other edition", std::string(16, 'z') + pro, true, 1},
        {"both: the nearer to the end", mark + pro, true, 1},
        {"both, reversed", pro + mark, true, 0},
        {"none", std::string(48, 'q'), false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases)
    {
        icqMessage m;
        // TLV 1 placed first means TLV 0x0D must be found by its type, not by its position.
        m.Frame().Build(2, UserOnline("Bob", Tlv(1, BE16(0)) + Tlv(0x0D, c.list)));
        int edition = -1;
        EXPECT_EQ(c.found, m.FindCapabilityMarker(edition)) << c.what;
        if (c.found)
        {
            EXPECT_EQ(c.edition, edition) << c.what;
        }
    }
    icqMessage notOnline;
    notOnline.Frame().Build(2, Snac(2, 4, Tlv(0x0D, mark)));
    int edition = -1;
    EXPECT_FALSE(notOnline.FindCapabilityMarker(edition));
}

// Writing toward the client zeroes the first 9 bytes of TLV 0x0C and keeps the rest, and zeroes
// all of TLV 0x0A.
TEST(IcqScrub, BuddyAddressesNeverReachTheClient)
{
    const std::string dc = std::string("\x0A\x00\x00\x05\x00\x00\x16\x44\x04", 9) + "rest";
    icqMessage m;
    m.Frame().Build(2, UserOnline("bob", Tlv(0x0C, dc) + Tlv(0x0A, "\x01\x02\x03\x04")));
    Loopback net;
    ASSERT_TRUE(net.Ok());
    ASSERT_TRUE(m.Write(net.a.get(), false));
    // The first 6 bytes received are the FLAP header; the scrubbed data after them keeps its
    // length.
    const std::string out = net.Receive(*net.b, 6 + m.Frame().GetDataLength());
    const std::string expected = UserOnline("bob", Tlv(0x0C, std::string(9, '\0') + "rest") +
                                                       Tlv(0x0A, std::string(4, '\0')));
    EXPECT_EQ(expected, out.substr(6));

    // A too-short direct-connection block and other frames are left alone.
    const std::string shortBlock = UserOnline("bob", Tlv(0x0C, "12345678"));
    m.Frame().Build(2, shortBlock);
    m.ScrubUserOnline();
    EXPECT_EQ(shortBlock, m.Frame().GetData());
    const std::string offline = Snac(3, 0x0C, std::string("\3bob", 4) + BE16(0) + BE16(1) + Tlv(0x0A, "abcd"));
    m.Frame().Build(2, offline);
    m.ScrubUserOnline();
    EXPECT_EQ(offline, m.Frame().GetData());
}
