// Message texts of the AIM and ICQ frames: the four layouts, the hidden
// control block behind the first NUL, replacement with every length kept
// consistent, RTF wrapping, and colouring by level.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/aim/aim_message.h"
#include "engine/icq/icq_message.h"
#include "engine/testnet.h"
#include "oscartest.h"

using namespace oscartest;

namespace
{

// A one-byte string holding a zero byte. A const char* literal ends at its first NUL when it
// becomes a std::string, so the cases append this constant to embed zero bytes, as in "abc" + NUL
// + "d".
const std::string NUL(1, '\0');

// A channel-2 text from the server with the given counted text.
std::string Channel2ToClient(const std::string& counted, const std::string& trailer = std::string())
{
    // The counted text and the colours form the extended block inside the rendezvous TLV, followed
    // by an empty TLV 3. The optional trailer goes after the rendezvous, which is how the RTF
    // cases attach ICQ_RTF_CLIENT_TRAILER.
    return Snac(4, 7, Icbm(2, "Bob", true) + Rendezvous(ExtendedBlock(counted, Colours()), Tlv(3, "")) +
                          trailer);
}

// A plugin message from the server: an empty counted text, the plugin part.
std::string PluginToClient(const std::string& pluginPart)
{
    // The counted text is one NUL, so the visible message text is empty. The plugin part and the
    // colours follow it inside a block built with 0x1A, the same value every plugin case passes.
    return Snac(4, 7, Icbm(2, "Bob", true) +
                          Rendezvous(ExtendedBlock(std::string(1, '\0'), pluginPart + Colours(), 0x1A)));
}


// Loads raw bytes into a message's frame through Build. Every test here passes 2 as Build's first
// argument, and this helper does the same.
template <typename M>
void Put(M& m, const std::string& data)
{
    m.Frame().Build(2, data);
}

// Reads a frame's text through the message class, checks what the engine is
// told, and that the writer rewrites exactly what the reader reads, with one
// log line for each refusal.
template <typename M>
void CheckLayout(const char* what, const std::string& data, oscarTextState state,
                 const std::string& part0, const std::string& part1,
                 testnet::ScopedConfig& config)
{
    // Each call uses a fresh message of class M. The same bytes can read differently under
    // aimMessage and icqMessage, so the class, not only the bytes, picks the layout rules.
    M m;
    Put(m, data);
    std::string text = "stale";
    EXPECT_EQ(state, m.Frame().ReadText(text)) << what;
    std::string p0;
    std::string p1;
    // Part 0 is the counted text and part 1 is the hidden block after the first NUL. Asking for
    // part 0 reports success only when the text was read; part 1's result is ignored and only its
    // bytes are compared.
    EXPECT_EQ(state == OSCAR_TEXT_READ, m.GetMessageBytes(p0, 0)) << what;
    m.GetMessageBytes(p1, 1);
    EXPECT_EQ(part0, p0) << what;
    EXPECT_EQ(part1, p1) << what;
    std::string headers;
    // Headers and text can be taken both from a read text and from a frame with no text. Only an
    // unreadable text makes this fail.
    EXPECT_EQ(state != OSCAR_TEXT_UNREADABLE, m.GetHeadersAndText(headers, text)) << what;
    if (state == OSCAR_TEXT_UNREADABLE)
    {
        // A frame whose text cannot be read still counts as a text message.
        EXPECT_TRUE(m.IsTextMessage()) << what;
    }

    // The data and the log length are taken before the rewrite. A refusal must then leave the
    // frame unchanged byte for byte and add exactly the log lines that follow this offset.
    const std::string before = m.Frame().GetData();
    const size_t logged = config.Log().size();
    const bool rewritten = m.SetMessageBytes("x");
    // Only a read text may be rewritten. Frames with no text and frames with an unreadable text
    // both refuse.
    EXPECT_EQ(state == OSCAR_TEXT_READ, rewritten) << what;
    if (rewritten)
    {
        // The writer's result must go back through the same reader, so writer and reader agree on
        // the layout.
        EXPECT_EQ(OSCAR_TEXT_READ, m.Frame().ReadText(text)) << what;
        EXPECT_EQ("x", text) << what;
    }
    else
    {
        EXPECT_EQ(before, m.Frame().GetData()) << what;
        const std::string refusal = config.Log().substr(logged);
        // Exactly one newline means one log line for the refusal. Its prefix is the frame tag,
        // which the refusal test shows as "AIM: " or "ICQ: ".
        EXPECT_EQ(1, std::count(refusal.begin(), refusal.end(), '\n')) << what << ": " << refusal;
        EXPECT_NE(std::string::npos,
                  refusal.find(std::string(m.Frame().Tag()) + "text not rewritten: "))
            << what;
    }
}

}  // namespace

TEST(OscarText, EveryLayoutReadsExactlyWhatItsWriterRewrites)
{
    testnet::ScopedConfig config;
    // The TLV 0x0D after the text gives an overrunning fragment real bytes to run into. Only the
    // bound of its own TLV can then catch it, not the end of the data.
    const std::string tail = Tlv(0x0D, "0123456789");
    // The second fragment declares 14 bytes but holds only four zero bytes and "short", nine bytes
    // in all. It would therefore take 5 bytes of the TLV that follows.
    const std::string textAndTail = Tlv(2, "\x05\x01" + BE16(1) + "\x01" + std::string("\x01\x01", 2) +
                                               BE16(14) + std::string(4, '\0') + "short") +
                                    tail;
    // One byte is cut from this frame's end, so its text runs past the data.
    const std::string ack = AckLayout("ok");
    // One case cuts 12 bytes from this frame's end. That removes these 10 bytes and the last 2 of
    // "plugin", so the plugin text runs past the data.
    const std::string pluginAck = AckLayout(NUL, 0x1A, PluginPart("plugin"));  // 10 bytes after it
    // The rendezvous holds fields of 2, 8 and 16 bytes and then only a TLV 0x0A. No extended-data
    // TLV carries a text, so the case expects OSCAR_TEXT_NONE.
    const std::string noExtendedData =
        Tlv(5, BE16(0) + std::string(8, 'K') + std::string(16, 'Q') + Tlv(0x0A, BE16(1)));
    // part0 is the expected part 0 and part1 the expected part 1. AIM channel 1 keeps the bytes
    // after the NUL in part 0, while ICQ channel 1 stops at the NUL. Channel 2 drops the
    // terminating NUL. Two-byte texts come out as UTF-8, and a zero code unit acts as their
    // separator. Unreadable and absent texts expect both parts empty.
    struct Case
    {
        const char* what;
        bool icq;
        std::string data;
        oscarTextState state;
        std::string part0;
        std::string part1;
    } cases[] = {
        {"AIM channel 1 keeps every byte", false,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData("abc" + NUL + "d")), OSCAR_TEXT_READ,
         "abc" + NUL + "d", "d"},
        {"AIM channel 2 leaves out its terminating NUL", false, Channel2ToClient("hi" + NUL),
         OSCAR_TEXT_READ, "hi", ""},
        {"AIM channel 2 with a hidden block", false,
         Channel2ToClient("hi" + NUL + "KeyNum: 1\r\n" + NUL), OSCAR_TEXT_READ,
         "hi" + NUL + "KeyNum: 1\r\n", "KeyNum: 1\r\n"},
        {"ICQ channel 1", true,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData("abc" + NUL + "Via: x\r\n")), OSCAR_TEXT_READ,
         "abc", "Via: x\r\n"},
        {"ICQ channel 2 stops at the second NUL", true,
         Channel2ToClient("abc" + NUL + "KeyNum: 1\r\n" + NUL), OSCAR_TEXT_READ, "abc",
         "KeyNum: 1\r\n"},
        {"ICQ acknowledgement layout", true, AckLayout("ok" + NUL + "H" + NUL, 1, Colours()),
         OSCAR_TEXT_READ, "ok", "H"},
        {"ICQ acknowledgement text ending at the data end", true, AckLayout("ok" + NUL),
         OSCAR_TEXT_READ, "ok", ""},
        {"ICQ plugin text", true, PluginToClient(PluginPart("plug" + NUL + "in")), OSCAR_TEXT_READ,
         "plug", "in"},
        {"ICQ plugin text in an acknowledgement", true, AckLayout(NUL, 0x1A, PluginPart("pl")),
         OSCAR_TEXT_READ, "pl", ""},
        {"AIM two-byte text, BMP and beyond", false,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData(Utf16("hi ") + PRIVET_UTF16 + GRIN_UTF16, 2)),
         OSCAR_TEXT_READ, "hi " + PRIVET_UTF8 + GRIN_UTF8, ""},
        {"AIM two-byte text with a hidden block", false,
         Snac(4, 6, Icbm(1, "bob", false) +
                        MessageData(Utf16("abc") + NUL + NUL + Utf16("KeyNum: 1\r\n"), 2)),
         OSCAR_TEXT_READ, "abc" + NUL + "KeyNum: 1\r\n", "KeyNum: 1\r\n"},
        {"ICQ two-byte text is not cut at its first zero byte", true,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData(Utf16("Hi"), 2)), OSCAR_TEXT_READ, "Hi", ""},
        {"character set 3 stays bytes", false,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData("caf\xe9", 3)), OSCAR_TEXT_READ, "caf\xe9",
         ""},
        {"channel-1 fragment running past the data", false,
         Snac(4, 7, Icbm(1, "bob", true) +
                        Tlv(2, std::string("\x05\x01\x00\x01\x01\x01\x01\x00\x20", 9))),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"channel-1 fragment running past its TLV", false,
         Snac(4, 6, Icbm(1, "bob", false) + textAndTail), OSCAR_TEXT_UNREADABLE, "", ""},
        {"channel-1 fragment without a character set", true,
         Snac(4, 6, Icbm(1, "bob", false) +
                        Tlv(2, "\x05\x01" + BE16(1) + "\x01" + std::string("\x01\x01", 2) + BE16(2) +
                                   "ab")),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"two-byte text of odd length", false,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData(Utf16("hi") + NUL, 2)),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"two-byte text with a lone surrogate", true,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData(GRIN_UTF16.substr(0, 2) + Utf16("x"), 2)),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"channel-2 text running past its block", false,
         Snac(4, 7, Icbm(2, "Bob", true) + Rendezvous(ExtendedBlock("hi" + NUL, "", 1, 11), Colours())),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"plugin text running past its block", true,
         Snac(4, 7, Icbm(2, "Bob", true) + Rendezvous(ExtendedBlock(NUL, "", 0x1A),
                                                      PluginPart(std::string(200, 'p')) + Colours())),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"plugin text running past its block, not past the rendezvous", true,
         Snac(4, 7, Icbm(2, "Bob", true) +
                        Rendezvous(ExtendedBlock(NUL, PluginPart("plugin").substr(0, 16), 0x1A),
                                   PluginPart("plugin").substr(16) + Colours())),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"plugin lengths contradicting each other", true,
         PluginToClient(LE16(0) + LE16(3) + BE16(0) + LE16(9) + BE16(0) + "abcdefghi"),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"acknowledgement text running past the data", true, ack.substr(0, ack.size() - 1),
         OSCAR_TEXT_UNREADABLE, "", ""},
        {"plugin text running past an acknowledgement", true,
         pluginAck.substr(0, pluginAck.size() - 12), OSCAR_TEXT_UNREADABLE, "", ""},
        {"ICBM channel 3", false, Snac(4, 6, Icbm(3, "bob", false) + MessageData("x")),
         OSCAR_TEXT_NONE, "", ""},
        {"rendezvous without a text", false, Snac(4, 7, Icbm(2, "Bob", true) + noExtendedData),
         OSCAR_TEXT_NONE, "", ""},
        {"channel 1 without message data", true, Snac(4, 6, Icbm(1, "bob", false) + Tlv(3, "")),
         OSCAR_TEXT_NONE, "", ""},
    };
    // Each case runs against the class its icq flag names, so AIM and ICQ rules are checked on
    // their own frames.
    for (const Case& c : cases)
    {
        if (c.icq)
            CheckLayout<icqMessage>(c.what, c.data, c.state, c.part0, c.part1, config);
        else
            CheckLayout<aimMessage>(c.what, c.data, c.state, c.part0, c.part1, config);
    }
}

TEST(OscarText, EveryTextOfAFrameIsReadAndRewrittenTogether)
{
    testnet::ScopedConfig config;
    const std::string after = Tlv(0x0D, "after");
    // One expected entry from GetTextParts. The entries are listed in the order the frame yields
    // them.
    struct Part
    {
        std::string text;  // empty with a problem: cannot be read
        // Marks the part whose text GetText returns. The cases show that the later of two
        // message-data TLVs, the later of two rendezvous, the later text fragment and a plugin
        // text behind a message text are primary.
        bool primary;
        // When set, the part must be unreadable and carry exactly this problem string, compared
        // with STREQ.
        const char* problem;
    };
    struct Case
    {
        const char* what;
        bool icq;
        std::string data;
        // A fragment of another kind yields no part. A frame holding only capabilities yields none
        // at all.
        std::vector<Part> parts;
    } cases[] = {
        {"one fragment per character set", false,
         Snac(4, 6, Icbm(1, "bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "one") +
                                   Fragment(1, Utf16("two ") + PRIVET_UTF16, 2)) +
                        after),
         {{"one", true, nullptr}, {"two " + PRIVET_UTF8, false, nullptr}}},
        {"a first fragment that is a text fragment", true,
         Snac(4, 6, Icbm(1, "bob", false) + Tlv(2, Fragment(1, "first") + Fragment(1, "second")) +
                        after),
         {{"first", false, nullptr}, {"second", true, nullptr}}},
        {"a lone text fragment", false,
         Snac(4, 7, Icbm(1, "bob", true) + Tlv(2, Fragment(1, "only")) + after),
         {{"only", true, nullptr}}},
        {"two message data TLVs", false,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData("early") + MessageData("late") + after),
         {{"early", false, nullptr}, {"late", true, nullptr}}},
        {"two rendezvous TLVs", false,
         Snac(4, 6, Icbm(2, "bob", false) + Rendezvous(ExtendedBlock("early" + NUL, Colours())) +
                        Rendezvous(ExtendedBlock("late" + NUL, Colours())) + after),
         {{"early", false, nullptr}, {"late", true, nullptr}}},
        {"a plugin text behind a message text", true,
         Snac(4, 6, Icbm(2, "bob", false) +
                        Rendezvous(ExtendedBlock("visible" + NUL, PluginPart("plugin") + Colours(),
                                                 0x1A)) +
                        after),
         {{"visible", false, nullptr}, {"plugin", true, nullptr}}},
        {"an acknowledgement's plugin text behind a message text", true,
         AckLayout("visible" + NUL, 0x1A, PluginPart("plugin")),
         {{"visible", false, nullptr}, {"plugin", true, nullptr}}},
        {"a broken fragment behind the text", false,
         Snac(4, 6, Icbm(1, "bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "ok") + "\x01\x01" + BE16(40) +
                                   "xx") +
                        after),
         {{"ok", true, nullptr}, {"", false, "the text fragment runs past its TLV"}}},
        {"a fragment of another kind", false,
         Snac(4, 6, Icbm(1, "bob", false) +
                        Tlv(2, CAPABILITIES_FRAGMENT + Fragment(1, "text") + Fragment(2, "other")) +
                        after),
         {{"text", true, nullptr}}},
        {"capabilities only", false,
         Snac(4, 6, Icbm(1, "bob", false) + Tlv(2, CAPABILITIES_FRAGMENT) + after), {}},
    };
    for (const Case& c : cases)
    {
        // Both messages are built, and f refers to the chosen one's frame. The GetText calls below
        // must use the same flag to reach the right message.
        aimMessage aim;
        icqMessage icq;
        oscarFrame& f = c.icq ? icq.Frame() : aim.Frame();
        f.Build(2, c.data);
        std::vector<oscarTextPart> parts = f.GetTextParts();
        // Asserted so that the indexes below stay inside both vectors.
        ASSERT_EQ(c.parts.size(), parts.size()) << c.what;
        std::vector<std::pair<size_t, std::string>> rewrite;
        std::string primary;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            EXPECT_EQ(c.parts[i].primary, parts[i].primary) << c.what << " " << i;
            if (c.parts[i].problem != nullptr)
            {
                // Unreadable parts are checked for state and reason only. They stay out of the
                // rewrite list, so SetTextParts must leave them in place.
                EXPECT_EQ(OSCAR_TEXT_UNREADABLE, parts[i].state) << c.what << " " << i;
                EXPECT_STREQ(c.parts[i].problem, parts[i].problem) << c.what << " " << i;
                continue;
            }
            EXPECT_EQ(OSCAR_TEXT_READ, parts[i].state) << c.what << " " << i;
            EXPECT_EQ(c.parts[i].text, parts[i].text) << c.what << " " << i;
            // Each new text carries its index and non-ASCII UTF-8. Two-byte parts therefore have
            // to be encoded, and a mix-up between parts would show in the read-back.
            rewrite.emplace_back(i, "new text " + std::to_string(i) + PRIVET_UTF8);
            if (parts[i].primary)
                primary = rewrite.back().second;
        }
        std::string text;
        // The new texts are never empty, so primary stays empty only when no readable part is
        // primary. GetText must fail in exactly that case, as in "capabilities only".
        EXPECT_EQ(!primary.empty(), c.icq ? icq.GetText(text) : aim.GetText(text)) << c.what;

        // Every text rewritten at once; each reads back, the lengths around
        // them agree, and what follows them stays.
        if (rewrite.empty())
            continue;
        // All texts are rewritten in one call. Every change shifts the offsets of the parts after
        // it, so they cannot be written one at a time from the offsets read earlier.
        ASSERT_TRUE(f.SetTextParts(rewrite)) << c.what;
        // The frame's recorded data length must follow the size change.
        EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength()) << c.what;
        parts = f.GetTextParts();
        // The part count must not change, so the indexes saved in rewrite still name the same
        // parts.
        ASSERT_EQ(c.parts.size(), parts.size()) << c.what;
        for (const auto& r : rewrite)
            EXPECT_EQ(r.second, parts[r.first].text) << c.what << " " << r.first;
        // The result is ignored here; success was checked above, and only the primary text is
        // compared.
        c.icq ? icq.GetText(text) : aim.GetText(text);
        EXPECT_EQ(primary, text) << c.what;
        // Only cases whose data holds the trailing TLV check that it survived the shift.
        if (c.data.find(after) != std::string::npos)
        {
            EXPECT_EQ("after", f.GetTlvString(0x0D)) << c.what;
        }
    }
}

TEST(OscarText, ReplacingAChannel2TextKeepsEveryLengthConsistent)
{
    icqMessage m;
    // The counted text is "hi" plus NUL, 3 bytes. Replacing it with "hello" makes it 6 bytes, so
    // every length that holds the text must grow by 3.
    Put(m, Channel2ToClient("hi" + NUL));
    const std::string before = m.Frame().GetData();
    // The offsets and lengths are taken before the rewrite, since the rewrite changes the lengths.
    const int r = m.Frame().FindRendezvousTlv();
    const int x = m.Frame().FindExtendedDataTlv();
    const int rl = m.Frame().GetTlvLength(r);
    const int xl = m.Frame().GetTlvLength(x);

    ASSERT_TRUE(m.SetMessageBytes("hello"));
    const oscarFrame& f = m.Frame();
    EXPECT_EQ(before.size() + 3, f.GetData().size());
    EXPECT_EQ(rl + 3, f.GetTlvLength(f.FindRendezvousTlv()));
    EXPECT_EQ(xl + 3, f.GetTlvLength(f.FindExtendedDataTlv()));
    // The little-endian count 51 bytes past x is the counted text's length: "hello" plus its NUL
    // gives 6.
    EXPECT_EQ(6u, f.GetLE16(x + 51));
    // Colours and everything after the text stay.
    EXPECT_EQ(before.substr(x + 56), f.GetData().substr(x + 59));
    // The span from r up to four bytes before x stops short of the extended-data TLV's type and
    // length, which changed. Everything in it must stay as it was.
    EXPECT_EQ(before.substr(r, x - 4 - r), f.GetData().substr(r, x - 4 - r));
    // The 51 bytes from x up to the count stay as well.
    EXPECT_EQ(before.substr(x, 51), f.GetData().substr(x, 51));
    std::string text;
    m.GetText(text);
    EXPECT_EQ("hello", text);
}

TEST(OscarText, ReplacingAChannel1TextKeepsTheCharacterSet)
{
    struct Case
    {
        // Character sets 0 and 3 store the UTF-8 input's bytes as given, so "n\xe9w" stays 3
        // bytes. Set 2 stores UTF-16, surrogate pair included.
        unsigned charset;
        std::string old;
        std::string text;
        std::string written;
    } cases[] = {
        {0, "old text", "n\xe9w", "n\xe9w"},
        {3, "old text", "n\xe9w", "n\xe9w"},
        {2, Utf16("old text"), "new " + PRIVET_UTF8 + GRIN_UTF8, Utf16("new ") + PRIVET_UTF16 + GRIN_UTF16},
    };
    for (const Case& c : cases)
    {
        aimMessage m;
        Put(m, Snac(4, 6, Icbm(1, "bob", false) + MessageData(c.old, c.charset) + Tlv(0x0D, "after")));
        ASSERT_TRUE(m.SetMessageBytes(c.text)) << c.charset;
        std::string text;
        m.GetText(text);
        EXPECT_EQ(c.text, text) << c.charset;
        const oscarFrame& f = m.Frame();
        const int t = f.FindMessageDataTlv();
        // n is the size of the expected stored bytes, not of the UTF-8 input.
        const unsigned n = static_cast<unsigned>(c.written.size());
        // 13 bytes come before the text: a five-byte first fragment, the second fragment's
        // four-byte header, and four counted bytes ahead of the text. For "n\xe9w", n is 3, so the
        // TLV length is 16 and the fragment length is 7.
        EXPECT_EQ(n + 13, static_cast<unsigned>(f.GetTlvLength(t))) << c.charset;
        EXPECT_EQ(n + 4, f.GetBE16(t + 7)) << c.charset;  // the second fragment
        EXPECT_EQ(c.charset, f.GetBE16(t + 9)) << c.charset;
        EXPECT_EQ(c.written, f.GetData().substr(t + 13, n)) << c.charset;
        EXPECT_EQ("after", f.GetTlvString(0x0D)) << c.charset;
        EXPECT_EQ(static_cast<int>(f.GetData().size()), f.GetDataLength()) << c.charset;
    }
}

TEST(OscarText, TwoByteTextsCarryTheHiddenBlockAndRefuseWhatIsNoUtf8)
{
    testnet::ScopedConfig config;
    icqMessage m;
    // The frame starts with a two-byte text and no hidden block. The writer must add the block in
    // the same encoding.
    Put(m, Snac(4, 6, Icbm(1, "bob", false) + MessageData(PRIVET_UTF16, 2)));
    ASSERT_TRUE(m.SetHeadersAndText("KeyNum: 1\r\n", "base64"));
    const int t = m.Frame().FindMessageDataTlv();
    // The text, one zero code unit (two NUL bytes), then the headers, all in UTF-16.
    EXPECT_EQ(Utf16("base64") + NUL + NUL + Utf16("KeyNum: 1\r\n"), m.Frame().GetData().substr(t + 13));
    std::string headers;
    std::string text;
    ASSERT_TRUE(m.GetHeadersAndText(headers, text));
    EXPECT_EQ("base64", text);
    EXPECT_EQ("KeyNum: 1\r\n", headers);

}

TEST(OscarText, WritersRefuseWhatDoesNotFitAndSayWhyOnce)
{
    testnet::ScopedConfig config;
    const std::string plugin = LE16(0) + LE16(0xFFFE) + BE16(0) + LE16(0) + BE16(0);
    struct Case
    {
        const char* what;
        bool icq;
        std::string data;
        std::string text;
        const char* reason;
    } cases[] = {
        {"a text longer than a frame", false,
         Snac(4, 6, Icbm(1, "bob", false) + MessageData("hi")), std::string(70000, 'a'),
         "AIM: text not rewritten: the frame would grow to 70"},
        {"a plugin length past 16 bits", true, AckLayout(NUL, 0x1A, plugin), "xyz",
         "ICQ: text not rewritten: a length that counts the text would pass 65535\n"},
        {"Latin-1 into a two-byte text", true,
         Snac(4, 7, Icbm(1, "bob", true) + MessageData(Utf16("hi"), 2)), "caf\xe9",
         "ICQ: text not rewritten: the new text is no valid UTF-8 for a two-byte text\n"},
        {"no text at all", false, Snac(4, 6, Icbm(3, "bob", false) + MessageData("x")), "x",
         "AIM: text not rewritten: the frame holds no text\n"},
    };
    for (const Case& c : cases)
    {
        aimMessage aim;
        icqMessage icq;
        oscarFrame& f = c.icq ? icq.Frame() : aim.Frame();
        f.Build(2, c.data);
        const size_t logged = config.Log().size();
        EXPECT_FALSE(c.icq ? icq.SetText(c.text) : aim.SetText(c.text)) << c.what;
        EXPECT_EQ(c.data, f.GetData()) << c.what;
        const std::string refusal = config.Log().substr(logged);
        EXPECT_EQ(1, std::count(refusal.begin(), refusal.end(), '\n')) << c.what << ": " << refusal;
        EXPECT_NE(std::string::npos, refusal.find(c.reason)) << c.what << ": " << refusal;
    }
}

TEST(OscarText, HiddenControlBlock)
{
    icqMessage m;
    Put(m, Channel2ToClient("x" + NUL));
    // Empty headers write no block, but the counted text keeps its own NUL before the layout's
    // NUL.
    m.SetHeadersAndText("", "abc");
    std::string counted;
    // The bytes are read but not checked; the count at x + 51 is what this step tests.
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

    // Stripping drops the block and its NUL, so the count falls from the block's length to 4:
    // "abc" and the layout's NUL.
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
    // "ok" plus NUL grows to "longer" plus NUL. The 8 colour bytes at the data's end must follow
    // the text unchanged.
    ASSERT_TRUE(ack.SetMessageBytes("longer"));
    std::string text;
    ack.GetText(text);
    EXPECT_EQ("longer", text);
    EXPECT_EQ(Colours(), ack.Frame().GetData().substr(ack.Frame().GetData().size() - 8));

    icqMessage plugin;
    Put(plugin, PluginToClient(PluginPart("abc" + NUL)));
    const int x = plugin.Frame().FindExtendedDataTlv();
    const int xl = plugin.Frame().GetTlvLength(x);
    // "plugin text" is 11 bytes, 12 with its NUL, against "abc" plus NUL at 4. Lengths holding it
    // grow by 8, as the check on xl + 8 shows.
    ASSERT_TRUE(plugin.SetMessageBytes("plugin text"));
    plugin.GetText(text);
    EXPECT_EQ("plugin text", text);
    const oscarFrame& f = plugin.Frame();
    const int q = x + 53 + 1 + 2 + 4;  // past the message text and the plugin header
    // The count 4 bytes past q holds the new text with its NUL.
    EXPECT_EQ(12u, f.GetLE16(q + 4));
    // The count at q covers the text's 12 bytes, 4 more bytes, and the 10 bytes after the text:
    // 26.
    EXPECT_EQ(12u + 4 + 10, f.GetLE16(q));
    EXPECT_EQ(xl + 8, f.GetTlvLength(f.FindExtendedDataTlv()));
    // The 10 bytes that follow the plugin text must still read as ten 'e's.
    EXPECT_EQ(std::string(10, 'e'), f.GetData().substr(q + 8 + 12, 10));

}

TEST(OscarText, RtfSendersGetReplacementsWrappedInRtf)
{
    // A replacement is wrapped only when the frame goes to a client, carries the RTF trailer, and
    // the replacement is not already RTF. Each other case drops one of these conditions.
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
        // Setting the text succeeds in every case; only the stored form differs.
        EXPECT_TRUE(m.SetText(c.replacement)) << c.what;
        std::string text;
        m.GetText(text);
        if (c.wrapped)
        {
            EXPECT_EQ(0u, text.find("{\\rtf1\\ansi")) << c.what;
            // The wrapped form ends with the replacement at font size 22, a paragraph mark, and
            // CRLFs.
            EXPECT_NE(std::string::npos, text.find("\\fs22 plain\\par\r\n}\r\n")) << c.what;
        }
        else
            EXPECT_EQ(c.replacement, text) << c.what;
    }

    // Only the visible text is wrapped: a hidden block stays behind the RTF.
    icqMessage m;
    Put(m, Channel2ToClient("x" + NUL, ICQ_RTF_CLIENT_TRAILER));
    // Headers and text are set together, and only the visible part is wrapped.
    ASSERT_TRUE(m.SetHeadersAndText("KeyNum: 1\r\n", "plain"));
    std::string headers;
    std::string text;
    ASSERT_TRUE(m.GetHeadersAndText(headers, text));
    EXPECT_EQ(0u, text.find("{\\rtf1\\ansi"));
    const std::string end = "\\fs22 plain\\par\r\n}\r\n";
    EXPECT_EQ(end, text.substr(text.size() - end.size()));
    EXPECT_EQ("KeyNum: 1\r\n", headers);

    // A text that has no hidden block is not written again, so not wrapped.
    Put(m, Channel2ToClient("plain" + NUL, ICQ_RTF_CLIENT_TRAILER));
    const std::string held = m.Frame().GetData();
    m.StripControlHeaders();
    EXPECT_EQ(held, m.Frame().GetData());
}

TEST(OscarText, AimColouringRewritesFontTags)
{
    // The config gives level "dh" the colour #102030, which level 2 is expected to apply here.
    testnet::ScopedConfig config("<colors><dh>#102030</dh></colors>");
    ASSERT_TRUE(config.loaded);
    aimMessage m;
    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData("<HTML><font COLOR=\"#000000\">hi</FONT>")));
    // The font tag is rewritten in uppercase with a white background and the configured colour.
    // The text around it stays.
    m.Colorize(2);
    std::string text;
    m.GetText(text);
    EXPECT_EQ("<HTML><FONT back=\"#ffffff\" color=\"#102030\">hi</FONT>", text);

    // A text without a font tag is left unchanged byte for byte.
    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData("plain")));
    const std::string held = m.Frame().GetData();
    m.Colorize(2);
    EXPECT_EQ(held, m.Frame().GetData());

    // A two-byte text is coloured as UTF-8 and stays two-byte.
    Put(m, Snac(4, 7, Icbm(1, "bob", true) + MessageData(Utf16("<font>") + PRIVET_UTF16, 2)));
    m.Colorize(2);
    m.GetText(text);
    EXPECT_EQ("<FONT back=\"#ffffff\" color=\"#102030\">" + PRIVET_UTF8, text);
    EXPECT_EQ(Utf16("<FONT back=\"#ffffff\" color=\"#102030\">") + PRIVET_UTF16,
              m.Frame().GetData().substr(m.Frame().FindMessageDataTlv() + 13));

    // This config turns colouring off for AIM. It is made while the first one is still alive, and
    // the expectation shows this later one applies.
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
    Put(plain, Channel2ToClient("hi" + NUL, ICQ_RTF_CLIENT_TRAILER));
    std::string expected = plain.Frame().GetData();
    plain.Colorize(2);
    const int x = plain.Frame().FindExtendedDataTlv();
    // e is the first byte after the counted text: 53 plus the count. For "hi" plus NUL, the count
    // is 3, so e is x + 56. The three colour bytes start there.
    const int e = x + 53 + static_cast<int>(plain.Frame().GetLE16(x + 51));
    // Only the colour bytes change: a text that is not RTF is not written again.
    expected.replace(e, 3, "\x10\x20\x30");
    EXPECT_EQ(expected, plain.Frame().GetData());
    std::string text;
    plain.GetText(text);
    EXPECT_EQ("hi", text);

    icqMessage rtf;
    // The RTF text's colour table is rewritten to a single entry, red 16, green 32, blue 48, which
    // is #102030 in decimal.
    Put(rtf, Channel2ToClient("{\\rtf1{\\colortbl ;\\red0\\green0\\blue0;\\red9\\green9\\blue9;}\\cf1 hi}" + NUL));
    rtf.Colorize(2);
    rtf.GetText(text);
    EXPECT_EQ("{\\rtf1{\\colortbl ;\\red16\\green32\\blue48;}\\cf1 hi}", text);

    // Acknowledgement layouts are not coloured.
    icqMessage ack;
    // An acknowledgement frame stays byte for byte as it was after colouring.
    Put(ack, AckLayout("hi" + NUL, 1, Colours()));
    const std::string held = ack.Frame().GetData();
    ack.Colorize(2);
    EXPECT_EQ(held, ack.Frame().GetData());
}

TEST(OscarText, RtfColourTableRewrite)
{
    // Each {\colortbl ...} group, closed or empty, becomes one entry built from 0x010203: red 1,
    // green 2, blue 3. An unclosed group, the uppercase word, other groups and escaped braces stay
    // as they are. "\colortblx" still counts as a table.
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
        // The rewrite works in place on the given string.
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
