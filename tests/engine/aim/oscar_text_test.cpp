// Message texts of the AIM and ICQ frames: the four layouts, the hidden
// control block behind the first NUL, replacement with every length kept
// consistent, RTF wrapping, and colouring by level.
#include <string>

#include <gtest/gtest.h>

#include "engine/aim/aim_message.h"
#include "engine/icq/icq_message.h"
#include "engine/testnet.h"
#include "oscartest.h"

using namespace oscartest;

namespace
{

const std::string NUL(1, '\0');

// A channel-2 text from the server with the given counted text.
std::string Channel2ToClient(const std::string& counted, const std::string& trailer = std::string())
{
    return Snac(4, 7, Icbm(2, "Bob", true) + Rendezvous(ExtendedBlock(counted, Colours()), Tlv(3, "")) +
                          trailer);
}

// A plugin message from the server: an empty counted text, the plugin part.
std::string PluginToClient(const std::string& pluginPart)
{
    return Snac(4, 7, Icbm(2, "Bob", true) +
                          Rendezvous(ExtendedBlock(std::string(1, '\0'), pluginPart + Colours(), 0x1A)));
}

// The ICQ acknowledgement layout: reason, the two chunks, then the text fields.
std::string AckLayout(const std::string& counted, unsigned type = 1, const std::string& after = "")
{
    std::string chunks = LE16(27) + std::string(27, 'a') + LE16(14) + std::string(14, 'b');
    return Snac(4, 0x0B, Icbm(2, "bob", false) + BE16(3) + chunks + static_cast<char>(type) +
                             std::string(1, '\0') + LE16(0) + LE16(0) +
                             LE16(static_cast<unsigned>(counted.size())) + counted + after);
}

// The plugin part that follows the message text in a plugin message.
std::string PluginPart(const std::string& pluginText, unsigned extra = 10)
{
    const unsigned m = static_cast<unsigned>(pluginText.size());
    return LE16(4) + "HEAD" + LE16(m + 4 + extra) + BE16(0) + LE16(m) + BE16(0) + pluginText +
           std::string(extra, 'e');
}

template <typename M>
void Put(M& m, const std::string& data)
{
    m.Frame().Build(2, data);
}

}  // namespace

TEST(OscarText, PartsOfTheTextArea)
{
    struct Case
    {
        const char* what;
        bool icq;
        std::string data;
        std::string part0;
        std::string part1;
    } cases[] = {
        {"AIM channel 1 keeps every byte", false,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData("abc" + NUL + "d")), "abc" + NUL + "d", "d"},
        {"AIM channel 2 counts its NUL", false, Channel2ToClient("hi" + NUL), "hi" + NUL, ""},
        {"ICQ channel 1", true,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData("abc" + NUL + "Via: x\r\n")), "abc",
         "Via: x\r\n"},
        {"ICQ channel 2 stops at the second NUL", true,
         Channel2ToClient("abc" + NUL + "KeyNum: 1\r\n" + NUL), "abc", "KeyNum: 1\r\n"},
        {"ICQ acknowledgement layout", true, AckLayout("ok" + NUL + "H" + NUL, 1, Colours()), "ok",
         "H"},
        {"ICQ plugin text", true, PluginToClient(PluginPart("plug" + NUL + "in")), "plug",
         "in"},
        {"ICQ plugin text in an acknowledgement", true, AckLayout(NUL, 0x1A, PluginPart("pl")), "pl",
         ""},
        {"text running past the data", false,
         Snac(4, 7, Icbm(1, "bob", true) + Tlv(2, std::string("\x05\x01\x00\x01\x01\x01\x01\x00\x20", 9))),
         "", ""},
    };
    for (const Case& c : cases)
    {
        std::string p0;
        std::string p1;
        if (c.icq)
        {
            icqMessage m;
            Put(m, c.data);
            EXPECT_TRUE(m.GetMessageBytes(p0, 0)) << c.what;
            m.GetMessageBytes(p1, 1);
        }
        else
        {
            aimMessage m;
            Put(m, c.data);
            m.GetMessageBytes(p0, 0);
            m.GetMessageBytes(p1, 1);
        }
        EXPECT_EQ(c.part0, p0) << c.what;
        EXPECT_EQ(c.part1, p1) << c.what;
    }

    // No text layout at all.
    aimMessage none;
    Put(none, Snac(4, 6, Icbm(3, "bob", false) + MessageData("x")));
    std::string t;
    EXPECT_FALSE(none.GetText(t));
    EXPECT_FALSE(none.SetMessageBytes("y"));
}

TEST(OscarText, ReplacingAChannel2TextKeepsEveryLengthConsistent)
{
    icqMessage m;
    Put(m, Channel2ToClient("hi" + NUL));
    const std::string before = m.Frame().GetData();
    const int r = m.Frame().FindRendezvousTlv();
    const int x = m.Frame().FindExtendedDataTlv();
    const int rl = m.Frame().GetTlvLength(r);
    const int xl = m.Frame().GetTlvLength(x);

    ASSERT_TRUE(m.SetMessageBytes("hello"));
    const oscarFrame& f = m.Frame();
    EXPECT_EQ(before.size() + 3, f.GetData().size());
    EXPECT_EQ(rl + 3, f.GetTlvLength(f.FindRendezvousTlv()));
    EXPECT_EQ(xl + 3, f.GetTlvLength(f.FindExtendedDataTlv()));
    EXPECT_EQ(6u, f.GetLE16(x + 51));
    // Colours and everything after the text stay.
    EXPECT_EQ(before.substr(x + 56), f.GetData().substr(x + 59));
    EXPECT_EQ(before.substr(r, x - 4 - r), f.GetData().substr(r, x - 4 - r));
    EXPECT_EQ(before.substr(x, 51), f.GetData().substr(x, 51));
    std::string text;
    m.GetText(text);
    EXPECT_EQ("hello", text);
}

TEST(OscarText, ReplacingAChannel1TextKeepsTheCharacterSet)
{
    aimMessage m;
    const std::string tail = Tlv(0x0D, "after");
    std::string data = Snac(4, 6, Icbm(1, "bob", false) + MessageData("old text") + tail);
    data[data.size() - tail.size() - 11] = '\x02';  // character set 2
    Put(m, data);
    ASSERT_TRUE(m.SetMessageBytes("new"));
    std::string text;
    m.GetText(text);
    EXPECT_EQ("new", text);
    const oscarFrame& f = m.Frame();
    const int t = f.FindMessageDataTlv();
    EXPECT_EQ(3u + 13, static_cast<unsigned>(f.GetTlvLength(t)));
    EXPECT_EQ(7u, f.GetBE16(t + 7));          // second fragment: 4 + 3
    EXPECT_EQ(0x02, f.ByteAt(t + 10));          // character set kept
    EXPECT_EQ("after", f.GetTlvString(0x0D));
    EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength());
}

TEST(OscarText, HiddenControlBlock)
{
    icqMessage m;
    Put(m, Channel2ToClient("x" + NUL));
    m.SetHeadersAndText("", "abc");
    std::string counted;
    m.GetMessageBytes(counted, 0);
    const int x = m.Frame().FindExtendedDataTlv();
    EXPECT_EQ(5u, m.Frame().GetLE16(x + 51));  // "abc", the NUL after it, the layout's NUL

    m.SetHeadersAndText("KeyNum: 1\r\n", "abc");
    std::string headers;
    std::string text;
    ASSERT_TRUE(m.GetHeadersAndText(headers, text));
    EXPECT_EQ("abc", text);
    EXPECT_EQ("KeyNum: 1\r\n", headers);
    EXPECT_TRUE(m.IsTextMessage());

    m.StripControlHeaders();
    m.GetHeadersAndText(headers, text);
    EXPECT_EQ("abc", text);
    EXPECT_EQ("", headers);
    EXPECT_EQ(4u, m.Frame().GetLE16(x + 51));

    // An empty ICQ text is no text message; an AIM one is.
    icqMessage empty;
    Put(empty, Channel2ToClient(NUL));
    EXPECT_FALSE(empty.IsTextMessage());
    aimMessage aim;
    Put(aim, Channel2ToClient(NUL));
    EXPECT_TRUE(aim.IsTextMessage());

    // The AIM text is written back whole: repeated strips change nothing.
    Put(aim, Channel2ToClient("hi" + NUL));
    const std::string held = aim.Frame().GetData();
    aim.StripControlHeaders();
    aim.StripControlHeaders();
    EXPECT_EQ(held, aim.Frame().GetData());
}

TEST(OscarText, AcknowledgementAndPluginLayoutsAreRewritten)
{
    icqMessage ack;
    Put(ack, AckLayout("ok" + NUL, 1, Colours()));
    ASSERT_TRUE(ack.SetMessageBytes("longer"));
    std::string text;
    ack.GetText(text);
    EXPECT_EQ("longer", text);
    EXPECT_EQ(Colours(), ack.Frame().GetData().substr(ack.Frame().GetData().size() - 8));

    icqMessage plugin;
    Put(plugin, PluginToClient(PluginPart("abc" + NUL)));
    const int x = plugin.Frame().FindExtendedDataTlv();
    const int xl = plugin.Frame().GetTlvLength(x);
    ASSERT_TRUE(plugin.SetMessageBytes("plugin text"));
    plugin.GetText(text);
    EXPECT_EQ("plugin text", text);
    const oscarFrame& f = plugin.Frame();
    const int q = x + 53 + 1 + 2 + 4;  // past the message text and the plugin header
    EXPECT_EQ(12u, f.GetLE16(q + 4));
    EXPECT_EQ(12u + 4 + 10, f.GetLE16(q));
    EXPECT_EQ(xl + 8, f.GetTlvLength(f.FindExtendedDataTlv()));
    EXPECT_EQ(std::string(10, 'e'), f.GetData().substr(q + 8 + 12, 10));

    // A plugin text whose lengths contradict each other is refused.
    icqMessage bad;
    Put(bad, PluginToClient(LE16(0) + LE16(3) + BE16(0) + LE16(9) + BE16(0) + "abcdefghi"));
    EXPECT_FALSE(bad.GetMessageBytes(text, 0));
    EXPECT_FALSE(bad.SetMessageBytes("x"));

    // A block whose own length ends before its long plugin text: a shorter
    // text would leave it a negative length, so the frame stays as it is.
    icqMessage shortBlock;
    Put(shortBlock, Snac(4, 7, Icbm(2, "Bob", true) +
                                   Rendezvous(ExtendedBlock(NUL, "", 0x1A),
                                              PluginPart(std::string(200, 'p')) + Colours())));
    const std::string before = shortBlock.Frame().GetData();
    text.clear();
    ASSERT_TRUE(shortBlock.GetMessageBytes(text, 0));
    EXPECT_EQ(std::string(200, 'p'), text);
    EXPECT_FALSE(shortBlock.SetMessageBytes("x"));
    EXPECT_EQ(before, shortBlock.Frame().GetData());
}

TEST(OscarText, RtfSendersGetReplacementsWrappedInRtf)
{
    struct Case
    {
        const char* what;
        std::string data;
        std::string replacement;
        bool wrapped;
    } cases[] = {
        {"to an RTF client", Channel2ToClient("x" + NUL, ICQ_RTF_CLIENT_TRAILER), "plain", true},
        {"already RTF", Channel2ToClient("x" + NUL, ICQ_RTF_CLIENT_TRAILER), "{\\rtf1 x}", false},
        {"client without the trailer", Channel2ToClient("x" + NUL), "plain", false},
        {"toward the server",
         Snac(4, 6, Icbm(2, "Bob", false) + Rendezvous(ExtendedBlock("x" + NUL, Colours())) +
                        ICQ_RTF_CLIENT_TRAILER),
         "plain", false},
    };
    for (const Case& c : cases)
    {
        icqMessage m;
        Put(m, c.data);
        m.SetText(c.replacement);
        std::string text;
        m.GetText(text);
        if (c.wrapped)
        {
            EXPECT_EQ(0u, text.find("{\\rtf1\\ansi")) << c.what;
            EXPECT_NE(std::string::npos, text.find("\\fs22 plain\\par\r\n}\r\n")) << c.what;
        }
        else
            EXPECT_EQ(c.replacement, text) << c.what;
    }
}

TEST(OscarText, AimColouringRewritesFontTags)
{
    testnet::ScopedConfig config("<colors><dh>#102030</dh></colors>");
    ASSERT_TRUE(config.loaded);
    aimMessage m;
    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData("<HTML><font COLOR=\"#000000\">hi</FONT>")));
    m.Colorize(2);
    std::string text;
    m.GetText(text);
    EXPECT_EQ("<HTML><FONT back=\"#ffffff\" color=\"#102030\">hi</FONT>", text);

    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData("plain")));
    const std::string held = m.Frame().GetData();
    m.Colorize(2);
    EXPECT_EQ(held, m.Frame().GetData());

    testnet::ScopedConfig off("<colors><dh>#102030</dh></colors><aim><parameters><colorize>no</colorize></parameters></aim>");
    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData("<font>x")));
    m.Colorize(2);
    m.GetText(text);
    EXPECT_EQ("<font>x", text);
}

TEST(OscarText, IcqColouringSetsColourBytesAndRtfTables)
{
    testnet::ScopedConfig config("<colors><dh>#102030</dh></colors>");
    icqMessage plain;
    Put(plain, Channel2ToClient("hi" + NUL));
    plain.Colorize(2);
    const int x = plain.Frame().FindExtendedDataTlv();
    const int e = x + 53 + static_cast<int>(plain.Frame().GetLE16(x + 51));
    EXPECT_EQ(std::string("\x10\x20\x30", 3), plain.Frame().GetData().substr(e, 3));
    std::string text;
    plain.GetText(text);
    EXPECT_EQ("hi", text);

    icqMessage rtf;
    Put(rtf, Channel2ToClient("{\\rtf1{\\colortbl ;\\red0\\green0\\blue0;\\red9\\green9\\blue9;}\\cf1 hi}" + NUL));
    rtf.Colorize(2);
    rtf.GetText(text);
    EXPECT_EQ("{\\rtf1{\\colortbl ;\\red16\\green32\\blue48;}\\cf1 hi}", text);

    // Acknowledgement layouts are not coloured.
    icqMessage ack;
    Put(ack, AckLayout("hi" + NUL, 1, Colours()));
    const std::string held = ack.Frame().GetData();
    ack.Colorize(2);
    EXPECT_EQ(held, ack.Frame().GetData());
}

TEST(OscarText, RtfColourTableRewrite)
{
    struct Case
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"no groups", "no groups"},
        {"", ""},
        {"{\\colortbl;\\red1;}", "{\\colortbl ;\\red1\\green2\\blue3;}"},
        {"{a{\\colortbl x}{\\colortbl y}}", "{a{\\colortbl ;\\red1\\green2\\blue3;}{\\colortbl ;\\red1\\green2\\blue3;}}"},
        {"{\\fonttbl{\\f0 x;}}", "{\\fonttbl{\\f0 x;}}"},
        {"{\\colortbl unclosed", "{\\colortbl unclosed"},
        {"{{{", "{{{"},
        // What clients send, and what the rewrite made of it before it became
        // one pass.
        {"{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fnil\\fcharset0 Tahoma;}}\r\n{\\colortbl ;\\red0\\green0\\blue0;}\r\n\\viewkind4\\uc1\\pard\\cf1\\f0\\fs20 hello\\par\r\n}\r\n",
         "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fnil\\fcharset0 Tahoma;}}\r\n{\\colortbl ;\\red1\\green2\\blue3;}\r\n\\viewkind4\\uc1\\pard\\cf1\\f0\\fs20 hello\\par\r\n}\r\n"},
        {"{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times;}}{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\pard\\cf2\\highlight1 two\\cf0 colours\\par}",
         "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman Times;}}{\\colortbl ;\\red1\\green2\\blue3;}\\pard\\cf2\\highlight1 two\\cf0 colours\\par}"},
        {"{\\rtf1{\\colortbl\\red1\\green2\\blue3;\r\n}x}", "{\\rtf1{\\colortbl ;\\red1\\green2\\blue3;}x}"},
        {"{\\rtf1{\\*\\generator Msftedit 5.41;}{\\colortbl ;\\red0\\green0\\blue0;}\\viewkind4 hi}",
         "{\\rtf1{\\*\\generator Msftedit 5.41;}{\\colortbl ;\\red1\\green2\\blue3;}\\viewkind4 hi}"},
        {"{\\rtf1 a \\{ b \\} c{\\colortbl ;\\red9;}}", "{\\rtf1 a \\{ b \\} c{\\colortbl ;\\red1\\green2\\blue3;}}"},
        {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 no table\\par}", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 no table\\par}"},
        {"{\\rtf1{\\colortblx;}}", "{\\rtf1{\\colortbl ;\\red1\\green2\\blue3;}}"},
        {"{\\rtf1{\\COLORTBL ;\\red1;}}", "{\\rtf1{\\COLORTBL ;\\red1;}}"},
        {"}}{\\colortbl ;\\red5;}{", "}}{\\colortbl ;\\red1\\green2\\blue3;}{"},
        {"{\\rtf1{\\colortbl ;\\red1;}{\\colortbl ;\\red2;}{\\stylesheet{\\s0 Normal;}}}",
         "{\\rtf1{\\colortbl ;\\red1\\green2\\blue3;}{\\colortbl ;\\red1\\green2\\blue3;}{\\stylesheet{\\s0 Normal;}}}"},
        {"{\\colortbl}", "{\\colortbl ;\\red1\\green2\\blue3;}"},
        {"{{\\colortbl ;}\\par}{\\colortbl ;\\red7;}",
         "{{\\colortbl ;\\red1\\green2\\blue3;}\\par}{\\colortbl ;\\red1\\green2\\blue3;}"},
    };
    for (const Case& c : cases)
    {
        std::string text = c.in;
        OscarRewriteRtfColorTables(text, 0x010203);
        EXPECT_EQ(c.out, text) << c.in;
    }
}

TEST(OscarText, RtfColourTableRewriteStaysLinearOnAPeersBraces)
{
    // Every "{" of these would have searched to the end of the text.
    std::string opens = std::string(1 << 20, '{') + "}";
    OscarRewriteRtfColorTables(opens, 0x010203);
    EXPECT_EQ(std::string(1 << 20, '{') + "}", opens);

    std::string tables;
    for (int i = 0; i < 100000; ++i)
        tables += "{\\colortbl;}";
    OscarRewriteRtfColorTables(tables, 0x010203);
    EXPECT_EQ(100000u * std::string("{\\colortbl ;\\red1\\green2\\blue3;}").size(), tables.size());
}
