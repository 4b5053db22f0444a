#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/testnet.h"
#include "tools/text.h"

namespace
{
std::string AllBytes()
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    return all;
}

// Decodes through the array form, as the message-body code does.
std::string DecodeArray(const std::string& text, unsigned* length)
{
    std::unique_ptr<unsigned char[]> out(
        Base64Decode(reinterpret_cast<const unsigned char*>(text.c_str()), length));
    return std::string(reinterpret_cast<const char*>(out.get()), *length);
}
}  // namespace

TEST(Base64, EncodesWithoutPadding)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a", "YQ"},
        {"ab", "YWI"},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.out);
        std::unique_ptr<char[]> arr(Base64Encode(c.in.data(), static_cast<unsigned>(c.in.size())));
        EXPECT_STREQ(arr.get(), c.out.c_str());
        EXPECT_EQ(Base64Encode(c.in), c.out);
    }
}

TEST(Base64, DecodeStopsAtFirstByteOutsideTheAlphabet)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI", "ab"},
        {"YQ", "a"},
        {"YWJjZ", "abc"},  // a lone final character adds nothing
        {"YQ==", "a"},
        {"YW Jj", "a"},
        {"YWJj\r\nYWJj", "abc"},
        {"", ""},
        {"AP/+", std::string("\0\xff\xfe", 3)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in);
        unsigned length = 12345;
        EXPECT_EQ(DecodeArray(c.in, &length), c.out);
        EXPECT_EQ(length, c.out.size());
        EXPECT_EQ(Base64Decode(c.in), c.out);
    }
}

TEST(Base64, DecodedArrayIsZeroTerminated)
{
    unsigned length = 99;
    std::unique_ptr<unsigned char[]> empty(
        Base64Decode(reinterpret_cast<const unsigned char*>(""), &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(empty[0], 0);

    std::unique_ptr<unsigned char[]> abc(
        Base64Decode(reinterpret_cast<const unsigned char*>("YWJj"), &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(abc[3], 0);
}

TEST(Base64, IgnoresUnusedLowBitsOfTheLastCharacter)
{
    // "YR" and "YQ" differ only in bits that make no whole byte.
    EXPECT_EQ(Base64Decode(std::string("YR")), "a");
    EXPECT_EQ(Base64Decode(std::string("YWJ")), "ab");
}

TEST(Base64, StringDecodeStopsAtTheEndOfAnUnterminatedText)
{
    const std::string text = "YWJjZGVm";
    EXPECT_EQ(Base64Decode(text.substr(0, 6)), "abcd");
}

TEST(Base64, EveryByteValueRoundTripsAtEveryLength)
{
    const std::string all = AllBytes();
    // Every length up to the full run of 256 values, so that each value also
    // lands at each of the three positions in a group.
    for (size_t n = 0; n <= all.size(); ++n)
    {
        const std::string part = all.substr(all.size() - n);
        std::unique_ptr<char[]> enc(Base64Encode(part.data(), static_cast<unsigned>(part.size())));
        EXPECT_EQ(strchr(enc.get(), '='), nullptr);
        unsigned length = 0;
        EXPECT_EQ(DecodeArray(enc.get(), &length), part) << n;
        EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << n;
    }
}

TEST(Base64, NullInputsAreEmpty)
{
    std::unique_ptr<char[]> enc(Base64Encode(nullptr, 10));
    EXPECT_STREQ(enc.get(), "");
    unsigned length = 7;
    std::unique_ptr<unsigned char[]> dec(Base64Decode(nullptr, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(dec[0], 0);
}

TEST(Hex, UInt64ToHexWritesSixteenLowercaseDigits)
{
    const struct
    {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0000000000000000"},
        {255, "00000000000000ff"},
        {0x0123456789abcdefULL, "0123456789abcdef"},
        {UINT64_MAX, "ffffffffffffffff"},
    };
    for (const auto& c : cases)
    {
        char out[18];
        memset(out, 'X', sizeof(out));
        UInt64ToHex(out, c.value);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[17], 'X');  // exactly 17 bytes written
        EXPECT_EQ(UInt64ToHex(c.value), c.text);
        EXPECT_EQ(HexToUInt64(c.text), c.value);
    }
}

TEST(Hex, HexToUInt64NeverFails)
{
    const struct
    {
        std::string text;
        uint64_t value;
    } cases[] = {
        {"00000000000000FF", 255},
        {"ff", 255},
        {"zz", 0},
        {"", 0},
        {"12 34", 0x12034},  // a non-digit keeps its place as 0
        {"0x10", 0x10},
        {"1ffffffffffffffff", UINT64_MAX},  // only the last 16 characters count
        {std::string("ff\0ff", 5), 255},    // the text ends at a zero byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexToUInt64(c.text), c.value) << c.text;
}

TEST(Utf8, ConvertsEachByteToOneCodePoint)
{
    EXPECT_EQ(ToUtf8("\xe9", false), "\xc3\xa9");
    EXPECT_EQ(ToUtf8("A\xff" "B\x80", false), "A\xc3\xbf" "B\xc2\x80");
    EXPECT_EQ(ToUtf8("", false), "");
    EXPECT_EQ(ToUtf8(std::string("ab\0cd", 5), false), "ab");
    EXPECT_EQ(ToUtf8("a b\r\n", true), "a%20b%20%20");
    EXPECT_EQ(ToUtf8("\t\xe9 ", true), "%20\xc3\xa9%20");
}

TEST(Utf8, Latin1ToUtf8NeverWritesPastOutSize)
{
    char out[8];
    memset(out, 'X', sizeof(out));
    EXPECT_EQ(Latin1ToUtf8(out, "A\xe9" "B", 3), 3u);
    EXPECT_EQ(std::string(out, 4), "A\xc3\xa9X");  // no zero byte: no room

    EXPECT_EQ(Latin1ToUtf8(nullptr, "A\xe9" "B", 0), 4u);

    // A two-byte sequence that does not fit is cut, not written past the end.
    memset(out, 'X', sizeof(out));
    Latin1ToUtf8(out, "A\xe9", 2);
    EXPECT_EQ(std::string(out, 3), "A\xc3X");

    memset(out, 'X', sizeof(out));
    EXPECT_EQ(Latin1ToUtf8(out, "Ab", 8), 2u);
    EXPECT_STREQ(out, "Ab");
}

TEST(Utf8, EncodeTextConvertsOnlyForUtf8)
{
    EXPECT_EQ(EncodeText("\xe9 x", TEXT_FORMAT_UTF8, true), "\xc3\xa9%20x");
    EXPECT_EQ(EncodeText("\xe9 x", TEXT_FORMAT_PLAIN, true), "\xe9 x");
    EXPECT_EQ(EncodeText("\xe9 x", 7, false), "\xe9 x");
}

TEST(Utf16, RoundTripsBetweenUtf16BEAndUtf8)
{
    const struct
    {
        const char* what;
        std::string utf16;
        std::string utf8;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII", std::string("\0H\0i", 4), "Hi"},
        {"Cyrillic", "\x04\x1f\x04\x40\x04\x38", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"beyond U+FFFF as a surrogate pair", std::string("\xd8\x3d\xde\x00\0!", 6),
         "\xf0\x9f\x98\x80!"},
        {"NUL characters kept", std::string("\0a\0\0\0b", 6), std::string("a\0b", 3)},
        {"last BMP character", "\xff\xfd", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
    {
        std::string utf8 = "stale";
        ASSERT_TRUE(Utf16BEToUtf8(c.utf16, utf8)) << c.what;
        EXPECT_EQ(c.utf8, utf8) << c.what;
        std::string utf16 = "stale";
        ASSERT_TRUE(Utf8ToUtf16BE(c.utf8, utf16)) << c.what;
        EXPECT_EQ(c.utf16, utf16) << c.what;
    }
}

TEST(Utf16, TextsThatDoNotDecodeAreRefusedWhole)
{
    // Refused quietly: a peer can send any of these, at every read.
    testnet::ScopedConfig config;
    const struct
    {
        const char* what;
        std::string in;
    } utf16[] = {
        {"odd length", std::string("\0H\0", 3)},
        {"lone high surrogate before a character", std::string("\xd8\x3d\0H", 4)},
        {"lone low surrogate", std::string("\xde\x00\0H", 4)},
        {"high surrogate at the end", std::string("\0H\xd8\x3d", 4)},
        {"two low surrogates in a row", std::string("\xdc\x00\xdc\x00", 4)},
        {"low surrogate before a high one", std::string("\xde\x00\xd8\x3d", 4)},
    };
    for (const auto& c : utf16)
    {
        std::string out = "kept";
        EXPECT_FALSE(Utf16BEToUtf8(c.in, out)) << c.what;
        EXPECT_EQ("kept", out) << c.what;
    }
    const struct
    {
        const char* what;
        std::string in;
    } utf8[] = {
        {"byte that never occurs", "ok\xff"},
        {"overlong NUL", "\xc0\x80"},
        {"overlong three-byte NUL", std::string("a\xe0\x80\x80", 4)},
        {"overlong three-byte letter", "\xe0\x81\x81"},
        {"overlong four-byte character", "\xf0\x80\x80\xaf"},
        {"overlong four-byte BMP character", "\xf0\x8f\xbf\xbd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"cut sequence", "a\xe2\x82"},
        {"Latin-1 byte", "caf\xe9"},
    };
    for (const auto& c : utf8)
    {
        std::string out = "kept";
        EXPECT_FALSE(Utf8ToUtf16BE(c.in, out)) << c.what;
        EXPECT_EQ("kept", out) << c.what;
    }
    EXPECT_EQ("", config.Log());
}

TEST(ReplaceAll, ReplacesEveryOccurrenceOnceFromTheLeft)
{
    struct Case
    {
        std::string text, what, with, expected;
    } cases[] = {
        {"${message}!", "${message}", "hi", "hi!"},
        {"aXbXc", "X", "XX", "aXXbXXc"},  // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},
        {"abc", "z", "y", "abc"},
        {"abc", "", "y", "abc"},  // an empty pattern changes nothing
        {std::string("a\0\xff", 3), std::string("\0", 1), "-", "a-\xff"},
    };
    for (const Case& c : cases)
    {
        std::string text = c.text;
        ReplaceAll(text, c.what, c.with);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(UrlEncode, KeepsLettersAndDigitsOnly)
{
    EXPECT_EQ(UrlEncode("a b"), "a%20b");
    EXPECT_EQ(UrlEncode("Az09-_\xff"), "Az09%2D%5F%FF");
    EXPECT_EQ(UrlEncode(std::string("a\0b", 3)), "a");
}

TEST(FindNoCase, FoldsAsciiLettersOnly)
{
    EXPECT_EQ(FindNoCase("x<FoNt a>", "<font", 0), 1);
    EXPECT_EQ(FindNoCase("x<FoNt a><font>", "<FONT", 2), 9);
    EXPECT_LT(FindNoCase("abc", "a", 4), 0);
    EXPECT_LT(FindNoCase("abc", "x", 0), 0);
    EXPECT_LT(FindNoCase("\xc9", "\xe9", 0), 0);  // no folding beyond ASCII
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly)
{
    const struct
    {
        std::string text, trimmed;
    } cases[] = {
        {" \t\r\n\v\f AES-128 \f\v\n\r\t ", "AES-128"},
        {"a  b", "a  b"},
        {" \t ", ""},
        {"", ""},
        {"x", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},  // no white space beyond ASCII
        {std::string(" \0x ", 4), std::string("\0x", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}

TEST(EqualsNoCase, FoldsAsciiLettersOnly)
{
    const struct
    {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"Diffie-Hellman", "diffie-HELLMAN", true},
        {"", "", true},
        {"StateReply", "StateReplyX", false},
        {"StateReply", "StateRepl", false},
        {"\xc9t\xc9", "\xe9T\xe9", false},  // no folding beyond ASCII
        {"[", "{", false},                  // 0x5b and 0x7b differ by the case bit
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(ReplaceTags, ReplacesSpansFromOpenThroughClose)
{
    const struct
    {
        std::string text, open, close, replacement, result;
    } cases[] = {
        {"<FONT a>x<font b>y", "<FONT", ">", "", "xy"},
        // Touching spans: the search resumes one character after the start
        // of the replaced span, so the second span stays.
        {"<FONT a><FONT b>x", "<FONT", ">", "", "<FONT b>x"},
        {"<fade #ff0000>Hi", "<FADE", ">", "", "Hi"},
        {"a\x1b[31mb", "\x1b", "m", "", "ab"},
        // No close: only the open text itself goes.
        {"ab<FONT x", "<FONT", ">", "", "ab x"},
        // A non-empty replacement moves the search past the span's start,
        // so touching spans are both replaced.
        {"<FONT a><FONT b>x", "<FONT", ">", "<FONT c>", "<FONT c><FONT c>x"},
        {"plain", "<FONT", ">", "", "plain"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        ReplaceTags(text, c.open, c.close, c.replacement);
        EXPECT_EQ(text, c.result) << c.text;
    }
}

TEST(ReplaceTags, EndsWhenAMatchLiesInItsOwnReplacement)
{
    // Replacing a span that lies wholly inside the text the last replacement
    // put in would go on forever; such a span is left alone.
    const struct
    {
        std::string text, open, close, replacement, result;
    } cases[] = {
        {"a<b>c", "<b", ">", "x<b", "ax<bc"},
        {"a<b>c<b>", "<b", ">", "x<b", "axx<b"},  // the second span starts inside the first replacement
        {"AAxx", "aa", "", "e<fa", "e<faAxx"},  // a match across the replacement's end
        {"abc", "", ">", "x", "abc"},           // an empty open would match everywhere
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        ReplaceTags(text, c.open, c.close, c.replacement);
        EXPECT_EQ(text, c.result) << c.text;
    }
}

namespace
{
// The replacement rule step by step on the whole text, as plain as it can be
// written: a model for the real function, which avoids rescanning the text.
void ReplaceTagsModel(std::string& text, const std::string& open,
                      const std::string& close, const std::string& replacement)
{
    size_t replacedEnd = 0;  // end of the text the last replacement put in
    int p = FindNoCase(text, open, 0);
    while (p >= 0)
    {
        const int e = FindNoCase(text, close, p);
        const size_t end = e >= 0 ? e + 1 : p + open.size();
        if (end > replacedEnd)
        {
            text.replace(p, end - p, replacement);
            replacedEnd = p + replacement.size();
        }
        p = FindNoCase(text, open, p + 1);
    }
}
}  // namespace

TEST(ReplaceTags, AgreesWithTheStepByStepRuleOnRandomTexts)
{
    // Small alphabets make matches, touching and overlapping spans, closes
    // across a replacement's end and matches inside replacements frequent.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto randomText = [&next](uint32_t minLength, uint32_t maxLength) {
        static const char alphabet[] = "abcAB";
        std::string text;
        const uint32_t length = minLength + next(maxLength - minLength + 1);
        for (uint32_t i = 0; i < length; ++i)
            text += alphabet[next(sizeof(alphabet) - 1)];
        return text;
    };
    for (int round = 0; round < 200000; ++round)
    {
        const std::string text = randomText(0, 14);
        const std::string open = randomText(1, 3);
        const std::string close = randomText(0, 4);
        const std::string replacement = randomText(0, 7);

        std::string expected = text;
        ReplaceTagsModel(expected, open, close, replacement);
        std::string actual = text;
        ReplaceTags(actual, open, close, replacement);
        ASSERT_EQ(actual, expected) << "text \"" << text << "\" open \"" << open
                                    << "\" close \"" << close << "\" replacement \""
                                    << replacement << "\"";
    }
}

TEST(ReplaceTags, StaysLinearOnLongHostileTexts)
{
    // A peer's text full of escape bytes without any "m", and one full of
    // unclosed tags: each must be done in one pass, not one pass per span.
    std::string escapes(1 << 20, '\x1b');
    ReplaceTags(escapes, "\x1b", "m", "");
    EXPECT_EQ(escapes, std::string(1 << 19, '\x1b'));  // touching: every second stays

    std::string tags;
    for (int i = 0; i < 100000; ++i)
        tags += "<FADE ";
    ReplaceTags(tags, "<FADE", ">", "<FONT x>");
    EXPECT_EQ(tags.size(), 100000u * 9);
}

TEST(StripHtml, RemovesTagsThenDecodesEntities)
{
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"a<b>c</b>&lt;d&gt;", "ac<d>"},
        {"x > y <z", "x > y <z"},
        {"&quot;q&quot;", "\"q\""},
        {"<a href=\"x\">link</a>", "link"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.in;
        StripHtml(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(RtfToText, ConvertsRtfToPlainText)
{
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"plain {\\rtf1 text}", "plain {\\rtf1 text}"},
        {"{\\RTF1 x}", "{\\RTF1 x}"},
        {"{\\rtf1 a{\\b b}c}", "ac"},
        {"{\\rtf1\\ansi Hello\\par World}", "Hello\r\nWorld"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0 Hi}", "Hi"},
        {"{\\rtf1 a\\{b\\}c\\\\}", "a{b}c\\"},
        {"{\\rtf1 a\\pard b}", "ab"},
        {"{\\rtf1 a\\TAB b\\PAR}", "a\tb\r\n"},
        {"{\\rtf1 a\r\n\tb}", "ab"},
        {"{\\rtf1 x}}y", "xy"},      // text after an unmatched "}" is kept
        {"{\\rtf1 x\\", "x"},        // a trailing backslash escapes nothing
        {"{\\rtf1 x\\unfinished", "x"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.in;
        RtfToText(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(InsertText, InsertsAtPositionOrAppends)
{
    const struct
    {
        int position;
        std::string out;
    } cases[] = {
        {2, "abXYcd"}, {0, "XYabcd"}, {4, "abcdXY"}, {10, "abcdXY"}, {-3, "XYabcd"},
    };
    for (const auto& c : cases)
    {
        std::string text = "abcd";
        InsertText(text, c.position, "XY");
        EXPECT_EQ(text, c.out) << c.position;
    }
}
