/*
 * Tests the command-line and frame helpers of the MSN protocol code. They cover reading and
 * replacing blank-separated tokens, parsing a length token with saturation, recognising host:port
 * tokens, telling command lines from text tails, and checking and rebuilding peer-to-peer frames.
 * Each test runs a table of inputs against expected results. Frames come from MakeFrame, which
 * fills the header with 0xA0 + i, writes the chosen size words, and appends a "FOOT" footer.
 */
#include "engine/msn/msn_protocol.h"

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

// Tokens are split at each single blank, so two blanks give an empty token. An index past the end,
// or a negative one, gives an empty string. Only the last token loses its trailing whitespace (a
// tab here) along with the line end; inner tokens keep theirs.
TEST(MsnLineTokens, ReadsTokensBetweenSingleBlanks)
{
    struct Case
    {
        const char* line;
        int index;
        const char* token;
    } cases[] = {
        {"MSG alice@x.com Alice 5\r\n", 0, "MSG"},
        {"MSG alice@x.com Alice 5\r\n", 1, "alice@x.com"},
        {"MSG alice@x.com Alice 5\r\n", 3, "5"},  // last token: line end removed
        {"MSG alice@x.com Alice 5\r\n", 4, ""},   // beyond the last token
        {"XFR 10 SB\r\n", 2, "SB"},
        {"XFR 10 SB\r\n", 3, ""},
        {"CMD  word\r\n", 1, ""},  // two blanks: an empty token
        {"CMD  word\r\n", 2, "word"},
        {"OUT\r\n", 0, "OUT"},
        {"LAST a\t\r\n", 1, "a"},
        {"LAST a\t \r\n", 1, "a\t"},  // only the last token is trimmed
        {"X y\r\n", -1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.token, GetLineParam(c.line, c.index)) << c.line << " #" << c.index;
}

// An index with no token leaves the line alone. Replacing the last token ends the line with CR LF
// even when the input had no line end.
TEST(MsnLineTokens, ReplacesInnerTokensInPlaceAndTheLastWithTheLineEnd)
{
    struct Case
    {
        const char* line;
        int index;
        const char* value;
        const char* result;
    } cases[] = {
        {"XFR 10 SB 1.2.3.4:1863 CKI 17.18\r\n", 3, "127.0.0.1:4000",
         "XFR 10 SB 127.0.0.1:4000 CKI 17.18\r\n"},
        {"RNG 1 2.2.2.2:1863 CKI ck x@y.com\r\n", 5, "z@y.com", "RNG 1 2.2.2.2:1863 CKI ck z@y.com\r\n"},
        {"ABC one two\r\n", 2, "three", "ABC one three\r\n"},
        {"ABC one two\r\n", 3, "x", "ABC one two\r\n"},  // no such token
        {"CMD  word\r\n", 1, "mid", "CMD mid word\r\n"},
        {"MSG a b 5", 3, "12", "MSG a b 12\r\n"},
    };
    for (const Case& c : cases)
    {
        std::string line = c.line;
        SetLineParam(line, c.index, c.value);
        EXPECT_EQ(c.result, line) << c.line;
    }
}

// Leading blanks and a sign are accepted and parsing stops at the first non-digit; no digits gives
// 0. Values past the int range clamp to INT_MAX or INT_MIN: 4294967301 is 2^32 + 5, which would
// wrap to 5 in 32 bits.
TEST(MsnLineTokens, PayloadLengthSaturatesInsteadOfOverflowing)
{
    struct Case
    {
        const char* token;
        int value;
    } cases[] = {
        {"5", 5},         {"  12", 12},     {"+7", 7},         {"-3", -3},
        {"12abc", 12},    {"abc", 0},       {"", 0},           {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},            {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN}, {"4294967301", INT_MAX},  // would wrap to 5
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, ParseMsnLength(c.token)) << c.token;
}

// A non-empty host, exactly one colon, and a port of all digits no greater than 65535, with 0
// allowed.
TEST(MsnLineTokens, RecognisesHostPortAddresses)
{
    EXPECT_TRUE(IsHostPortAddress("207.46.104.20:1863"));
    EXPECT_TRUE(IsHostPortAddress("host.example:0"));
    EXPECT_TRUE(IsHostPortAddress("h:65535"));
    EXPECT_FALSE(IsHostPortAddress("0"));
    EXPECT_FALSE(IsHostPortAddress("U"));
    EXPECT_FALSE(IsHostPortAddress(":1863"));
    EXPECT_FALSE(IsHostPortAddress("h:"));
    EXPECT_FALSE(IsHostPortAddress("h:65536"));
    EXPECT_FALSE(IsHostPortAddress("h:123456"));
    EXPECT_FALSE(IsHostPortAddress("h:18x3"));
    EXPECT_FALSE(IsHostPortAddress("a:b:1863"));
}

// A command line starts with three upper-case letters or digits followed by a single blank or a CR
// LF or LF line end. A lone CR, a tab, lower case or a fourth letter all fail.
TEST(MsnLineTokens, TellsCommandLinesFromTheRestOfATextReadAsALine)
{
    const struct
    {
        const char* line;
        bool command;
    } cases[] = {
        {"MSG 7 N 60\r\n", true},
        {"OUT\r\n", true},
        {"BYE\n", true},
        {"911 3\r\n", true},  // an error code from the server
        {"P2P \r\n", true},
        {"orld!MSG 8 N 60\r\n", false},  // a text's tail run into the next line
        {"ld!\r\n", false},
        {"msg 7 N 60\r\n", false},
        {"MSGS 1\r\n", false},
        {"MS\r\n", false},
        {"MSG\t7\r\n", false},
        {"MSG\r", false},
        {"\r\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.command, IsCommandShaped(c.line)) << c.line;
}

// Stricter than IsCommandShaped. Only commands a client sends on a switchboard count, and their
// parameters must have the expected shape: a numeric transaction id, nothing after OUT or BYE, and
// single blanks between tokens.
TEST(MsnLineShape, OnlyWhatAClientSendsOnASwitchboardCountsAsItsCommand)
{
    const struct
    {
        const char* line;
        bool command;
    } cases[] = {
        {"USR 1 me@x.com 17.18\r\n", true},
        {"ANS 1 me@x.com 555.666 11\r\n", true},
        {"CAL 2 bob@x.com\r\n", true},
        {"MSG 7 N 60\r\n", true},
        {"MSG 7 N 60\n", true},
        {"OUT\r\n", true},
        {"BYE\r\n", true},
        {"OTH\r\n", true},
        {"SSD \r\n", true},
        // Tails of a miscounted text that look like commands.
        {"BTW the code is 4711MSG 8 N 0\r\n", false},
        {"555 0199 is my numberMSG 8 N 0\r\n", false},
        {"CAL me maybe, 4711\r\n", false},
        {"MSG me at 4711\r\n", false},
        {"USR 12a 4711\r\n", false},
        {"OUT of ideas, 4711\r\n", false},
        {"BYE for now, 4711\r\n", false},
        // Commands of the notification server, or the server's own.
        {"XFR 10 SB\r\n", false},
        {"QRY 3 id 32\r\n", false},
        {"CHG 3 NLN 0\r\n", false},
        {"JOI bob@x.com Bob\r\n", false},
        {"MSG\r\n", false},
        {"CAL  2 bob@x.com\r\n", false},
        {"ld!\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.command, IsClientSwitchboardCommand(c.line)) << c.line;
}

namespace
{

// A frame with the given data, total-size word and a recognisable header and
// footer.
std::string MakeFrame(const std::string& data, uint32_t total, uint32_t lengthWord)
{
    std::string frame(MSN_P2P_HEADER_SIZE, '\0');
    for (size_t i = 0; i < MSN_P2P_HEADER_SIZE; ++i)
        frame[i] = static_cast<char>(0xA0 + i);
    unsigned char* p = reinterpret_cast<unsigned char*>(&frame[0]);
    WriteLE32(p + MSN_P2P_TOTAL_SIZE_OFFSET, total);
    WriteLE32(p + MSN_P2P_LENGTH_OFFSET, lengthWord);
    return frame + data + "FOOT";
}

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// A frame is valid only when its byte count equals header size plus length word plus footer size;
// the optional third argument receives the length word.
TEST(MsnP2PFrame, AcceptsOnlyWholeFrames)
{
    std::string good = MakeFrame(std::string(100, 'd'), 100, 100);
    uint32_t length = 0;
    EXPECT_TRUE(IsValidP2PFrame(Bytes(good), good.size(), &length));
    EXPECT_EQ(100u, length);

    std::string empty = MakeFrame("", 0, 0);
    EXPECT_TRUE(IsValidP2PFrame(Bytes(empty), empty.size()));
    // 51 bytes is one short of the 52 that an empty frame's header and footer take.
    EXPECT_FALSE(IsValidP2PFrame(Bytes(empty), 51));

    std::string shortWord = MakeFrame(std::string(100, 'd'), 100, 99);
    EXPECT_FALSE(IsValidP2PFrame(Bytes(shortWord), shortWord.size()));
    std::string hugeWord = MakeFrame(std::string(100, 'd'), 100, 0xFFFFFFFFu);
    EXPECT_FALSE(IsValidP2PFrame(Bytes(hugeWord), hugeWord.size()));
    // 2^32 - 52 + 52 wraps to 0 in 32 bits: must still not match an empty body.
    std::string wrapWord = MakeFrame("", 0, 0xFFFFFFCCu);
    EXPECT_FALSE(IsValidP2PFrame(Bytes(wrapWord), wrapWord.size()));
    EXPECT_FALSE(IsValidP2PFrame(nullptr, 0));
}

// Rebuilding swaps in the new data, sets the length word to its size, and moves the total-size
// word by the change in data size, modulo 2^32. All other header bytes and the footer are copied
// from the old frame.
TEST(MsnP2PFrame, RebuildAdjustsSizeWordsAndKeepsHeaderAndFooter)
{
    std::string old = MakeFrame(std::string(20, 'o'), 0xFFFFFFFAu, 20);
    std::string data(30, 'n');
    std::string frame = RebuildP2PFrame(Bytes(old), old.size(), Bytes(data), data.size());

    ASSERT_EQ(MSN_P2P_HEADER_SIZE + 30 + MSN_P2P_FOOTER_SIZE, frame.size());
    // 0xFFFFFFFA + 10 wraps to 4.
    EXPECT_EQ(4u, ReadLE32(Bytes(frame) + MSN_P2P_TOTAL_SIZE_OFFSET));
    EXPECT_EQ(30u, ReadLE32(Bytes(frame) + MSN_P2P_LENGTH_OFFSET));
    EXPECT_EQ(0, memcmp(frame.data(), old.data(), MSN_P2P_TOTAL_SIZE_OFFSET));
    EXPECT_EQ(old.substr(20, 4), frame.substr(20, 4));  // bytes 20-23 untouched
    EXPECT_EQ(old.substr(28, 20), frame.substr(28, 20));
    EXPECT_EQ(data, frame.substr(MSN_P2P_HEADER_SIZE, 30));
    EXPECT_EQ("FOOT", frame.substr(frame.size() - 4));
    // The rebuilt frame must itself pass the whole-frame check.
    EXPECT_TRUE(IsValidP2PFrame(Bytes(frame), frame.size()));
}
