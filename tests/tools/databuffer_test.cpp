/*
 * Tests the byte buffer used for message data: construction that copies or adopts an array, deep
 * copies, and appends, including appends of the buffer to itself. It also covers extraction from
 * the front and header/body handling, where the header runs up to and including the first
 * "\r\n\r\n". Inputs may hold zero bytes, so they are built through Bytes from std::string and
 * their length never depends on a terminator. Results are compared through ToString, which keeps
 * every byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/databuffer.h"
#include "tools/text.h"

namespace
{
// Builds a buffer from the whole string, zero bytes included.
stDataBuffer Bytes(const std::string& bytes)
{
    return stDataBuffer(bytes);
}
}  // namespace

TEST(DataBuffer, ConstructionAndSet)
{
    stDataBuffer empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetData(), nullptr);

    // A null C string gives an empty buffer with no array.
    stDataBuffer fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
    EXPECT_EQ(fromNull.GetData(), nullptr);

    stDataBuffer fromText("ab");
    EXPECT_EQ(fromText.ToString(), "ab");

    stDataBuffer withZero(std::string("a\0b", 3));
    EXPECT_EQ(withZero.GetLength(), 3u);

    // With a null source, the copy flag true gives that many zero bytes, while false leaves the
    // buffer empty.
    stDataBuffer zeros(nullptr, 8, true);
    EXPECT_EQ(zeros.ToString(), std::string(8, '\0'));

    stDataBuffer none(nullptr, 8, false);
    EXPECT_TRUE(none.IsEmpty());

    // Adopting takes the array itself, as the decoder hands it over.
    unsigned length = 0;
    unsigned char* decoded =
        Base64Decode(reinterpret_cast<const unsigned char*>("YWJj"), &length);
    stDataBuffer adopted;
    // The flag false adopts the array: the buffer takes over the array from Base64Decode instead
    // of copying it, so the same pointer comes back.
    adopted.Set(decoded, length, false);
    EXPECT_EQ(adopted.GetData(), decoded);
    EXPECT_EQ(adopted.ToString(), "abc");

    char source[] = "xyz";
    // With the flag true the bytes are copied, so changing the source afterwards leaves the buffer
    // untouched.
    stDataBuffer copied(source, 3, true);
    source[0] = 'Q';
    EXPECT_EQ(copied.ToString(), "xyz");

    stDataBuffer allocated("abc");
    // Allocate drops the old contents and leaves four zero bytes.
    allocated.Allocate(4);
    EXPECT_EQ(allocated.ToString(), std::string(4, '\0'));
    allocated.Clear();
    EXPECT_TRUE(allocated.IsEmpty());
    EXPECT_EQ(allocated.GetData(), nullptr);
}

TEST(DataBuffer, CopiesAreDeep)
{
    stDataBuffer a("abc");
    stDataBuffer b(a);
    stDataBuffer c;
    c = a;
    // Writing through a's data must not show in b or c, which proves that both copies own their
    // bytes.
    a.GetData()[0] = 'X';
    EXPECT_EQ(b.ToString(), "abc");
    EXPECT_EQ(c.ToString(), "abc");

    // Assigning an empty buffer empties c; assigning a C string replaces its contents.
    c = stDataBuffer();
    EXPECT_TRUE(c.IsEmpty());
    c = "text";
    EXPECT_EQ(c.ToString(), "text");
}

TEST(DataBuffer, SelfAssignmentKeepsTheContents)
{
    stDataBuffer a(std::string("a\0bc", 4));
    stDataBuffer& alias = a;
    // The four bytes, including the zero byte, must survive a = a through a reference.
    a = alias;
    EXPECT_EQ(a.ToString(), std::string("a\0bc", 4));
}

TEST(DataBuffer, AppendingToItselfDoublesIt)
{
    stDataBuffer a("ab");
    // Appending a buffer to itself must read the source before growing it: "ab" becomes "abab",
    // and a + a of that gives eight bytes.
    a += a;
    EXPECT_EQ(a.ToString(), "abab");
    EXPECT_EQ((a + a).ToString(), "abababab");
}

TEST(DataBuffer, SettingFromItsOwnBytesIsSafe)
{
    stDataBuffer a("abcdef");
    // The source lies inside the buffer being replaced; the result "cde" shows that it is read
    // before the old bytes are dropped.
    a.Set(a.GetData() + 2, 3, true);
    EXPECT_EQ(a.ToString(), "cde");

    stDataBuffer b("abc");
    unsigned char* own = b.GetData();
    // Adopting the buffer's own array with a shorter length keeps the pointer and cuts the
    // contents to "ab".
    b.Set(own, 2, false);  // adopting its own array keeps it alive
    EXPECT_EQ(b.GetData(), own);
    EXPECT_EQ(b.ToString(), "ab");
}

TEST(DataBuffer, Append)
{
    stDataBuffer a("ab");
    a += stDataBuffer();
    EXPECT_EQ(a.ToString(), "ab");
    // A zero byte in the appended part is kept.
    a += Bytes(std::string("\0c", 2));
    EXPECT_EQ(a.ToString(), std::string("ab\0c", 4));
    EXPECT_EQ((stDataBuffer() + a).ToString(), a.ToString());
    EXPECT_EQ(a.ToString(), std::string("ab\0c", 4));  // operator+ leaves it
}

TEST(DataBuffer, ExtractLeftAndRemoveLeft)
{
    stDataBuffer two("ab");
    // Asking for more bytes than the buffer holds returns empty and leaves the buffer as it was,
    // whereas RemoveLeft below empties it.
    EXPECT_TRUE(two.ExtractLeft(3).IsEmpty());
    EXPECT_EQ(two.ToString(), "ab");
    EXPECT_EQ(two.ExtractLeft(1).ToString(), "a");
    EXPECT_EQ(two.ToString(), "b");
    EXPECT_EQ(two.ExtractLeft(1).ToString(), "b");
    EXPECT_TRUE(two.IsEmpty());

    stDataBuffer four("abcd");
    four.RemoveLeft(10);
    EXPECT_TRUE(four.IsEmpty());
    stDataBuffer three("abc");
    three.RemoveLeft(1);
    EXPECT_EQ(three.ToString(), "bc");

    stDataBuffer none;
    // On an empty buffer, removal and zero-length extractions return empty without failing.
    none.RemoveLeft(1);
    EXPECT_TRUE(none.ExtractLeft(0).IsEmpty());
    EXPECT_EQ(none.ExtractString(0), "");
}

TEST(DataBuffer, ExtractStringKeepsZeroBytes)
{
    stDataBuffer a(std::string("ab\0cd", 5));
    // As with ExtractLeft, asking for more than the length returns nothing and removes nothing.
    EXPECT_EQ(a.ExtractString(6), "");
    EXPECT_EQ(a.GetLength(), 5u);
    EXPECT_EQ(a.ExtractString(5), std::string("ab\0cd", 5));
    EXPECT_TRUE(a.IsEmpty());
}

TEST(DataBuffer, ExtractLineNeedsCarriageReturnAndLineFeed)
{
    const struct
    {
        std::string in, line, rest;
    } cases[] = {
        {"ab\r\ncd", "ab\r\n", "cd"},
        {"ab\ncd", "", "ab\ncd"},
        {"ab\r", "", "ab\r"},
        {"\r\n", "\r\n", ""},
        {"a\rb\r\n\r\n", "a\rb\r\n", "\r\n"},
        {std::string("a\0\r\nb", 5), std::string("a\0\r\n", 4), "b"},
    };
    // ExtractLine returns a line only when it ends in "\r\n", and it takes the pair with it. A
    // lone "\n" or a trailing "\r" returns empty and leaves the buffer. It stops at the first
    // pair, and a lone "\r" or a zero byte inside the line is kept.
    for (const auto& c : cases)
    {
        stDataBuffer b = Bytes(c.in);
        EXPECT_EQ(b.ExtractLine(), c.line) << c.in;
        EXPECT_EQ(b.ToString(), c.rest) << c.in;
    }
}

TEST(DataBuffer, ExtractCStringWalksNulSeparatedNames)
{
    stDataBuffer names(std::string("alice\0bob\0", 10));
    // ExtractCString returns the text up to the first zero byte and removes that byte as well.
    EXPECT_EQ(names.ExtractCString(), "alice");
    EXPECT_EQ(names.ToString(), std::string("bob\0", 4));
    EXPECT_EQ(names.ExtractCString(), "bob");
    EXPECT_TRUE(names.IsEmpty());
    EXPECT_EQ(names.ExtractCString(), "");

    stDataBuffer noZero("abc");
    // Without a zero byte, nothing is taken.
    EXPECT_EQ(noZero.ExtractCString(), "");
    EXPECT_EQ(noZero.ToString(), "abc");
}

TEST(DataBuffer, HeaderAndBodySplit)
{
    const struct
    {
        std::string in, header, body;
    } cases[] = {
        {"H: v\r\n\r\nBODY", "H: v\r\n\r\n", "BODY"},
        {std::string("H:\0 v\r\n\r\nBODY", 13), "", ""},  // zero byte before the blank line
        {std::string("H: v\r\n\r\nB\0DY", 12), "H: v\r\n\r\n", std::string("B\0DY", 4)},
        {"H: v\r\n", "", ""},
        {"H: v\r\n\r\n", "H: v\r\n\r\n", ""},
        {"", "", ""},
    };
    // The header is everything through the first "\r\n\r\n", and the body is the rest. A zero byte
    // before that blank line, or no blank line at all, gives an empty header and body, while zero
    // bytes in the body are kept.
    for (const auto& c : cases)
    {
        const stDataBuffer b = Bytes(c.in);
        EXPECT_EQ(b.GetHeader(), c.header) << c.in;
        EXPECT_EQ(b.GetBody().ToString(), c.body) << c.in;
    }
}

TEST(DataBuffer, SetHeaderKeepsTheBody)
{
    stDataBuffer b("X: y\r\n\r\nbody");
    // SetHeader replaces the header block and leaves the body.
    b.SetHeader("A: b\r\n\r\n");
    EXPECT_EQ(b.ToString(), "A: b\r\n\r\nbody");

    b.SetHeader(std::string("C: d\r\n\r\n\0junk", 13));  // up to the zero byte
    EXPECT_EQ(b.ToString(), "C: d\r\n\r\nbody");
}

TEST(DataBuffer, SetBodyRewritesContentLength)
{
    const std::string twelve("0123456789\0x", 12);
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"Content-Length: 5\r\n\r\nabcde", "Content-Length: 12\r\n\r\n" + twelve},
        {"A: 1\r\nContent-Length: 99\r\nB: 2\r\n\r\nold",
         "A: 1\r\nContent-Length: 12\r\nB: 2\r\n\r\n" + twelve},
        {"A: 1\r\n\r\nold", "A: 1\r\n\r\n" + twelve},              // none is added
        {"Content-Length: \r\n\r\nold", "Content-Length: \r\n\r\n" + twelve},  // empty stays
        {"", "\r\n" + twelve},
        {"no blank line", "\r\n" + twelve},
    };
    // SetBody swaps the body and rewrites an existing Content-Length value to the new length, 12
    // here. It adds no such field and leaves an empty value empty; with no header block it puts
    // "\r\n" in front of the body.
    for (const auto& c : cases)
    {
        stDataBuffer b = Bytes(c.in);
        b.SetBody(Bytes(twelve));
        EXPECT_EQ(b.ToString(), c.out) << c.in;
    }
}

TEST(DataBuffer, SetBodyFromItsOwnBody)
{
    stDataBuffer b("Content-Length: 2\r\n\r\nab");
    // SetBody(b) uses the whole 23-byte old buffer as the new body, so the length becomes 23 and
    // the old header reappears inside the body.
    b.SetBody(b);
    EXPECT_EQ(b.ToString(), "Content-Length: 23\r\n\r\nContent-Length: 2\r\n\r\nab");
}

TEST(DataBuffer, EveryByteValuePassesUnchanged)
{
    // All 256 byte values, split at 128 so that each half goes through a different path.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    const std::string firstHalf = all.substr(0, 128);
    const std::string secondHalf = all.substr(128);

    const stDataBuffer fromString(all);
    EXPECT_EQ(fromString.GetLength(), 256u);
    EXPECT_EQ(fromString.ToString(), all);
    EXPECT_EQ(std::memcmp(fromString.GetData(), all.data(), 256), 0);

    stDataBuffer fromArray(const_cast<char*>(all.data()), 256, true);
    EXPECT_EQ(fromArray.ToString(), all);
    EXPECT_EQ(stDataBuffer(fromArray).ToString(), all);

    stDataBuffer appended(firstHalf);
    appended += stDataBuffer(secondHalf);
    EXPECT_EQ(appended.ToString(), all);
    EXPECT_EQ((stDataBuffer(firstHalf) + stDataBuffer(secondHalf)).ToString(), all);

    stDataBuffer extracted(all);
    EXPECT_EQ(extracted.ExtractLeft(128).ToString(), firstHalf);
    EXPECT_EQ(extracted.ExtractString(128), secondHalf);
    EXPECT_TRUE(extracted.IsEmpty());

    // The high half, which holds no zero byte, as a NUL-terminated name and
    // as one line; the whole run as a body behind a header block.
    stDataBuffer names(secondHalf + std::string(1, '\0') + "x");
    EXPECT_EQ(names.ExtractCString(), secondHalf);
    EXPECT_EQ(names.ToString(), "x");
    stDataBuffer line(all + "\r\n" + "rest");
    EXPECT_EQ(line.ExtractLine(), all + "\r\n");
    EXPECT_EQ(line.ToString(), "rest");
    stDataBuffer message("Content-Length: 1\r\n\r\n");
    message.SetBody(fromString);
    // SetBody has rewritten the length from 1 to 256.
    EXPECT_EQ(message.GetHeader(), "Content-Length: 256\r\n\r\n");
    EXPECT_EQ(message.GetBody().ToString(), all);
}
