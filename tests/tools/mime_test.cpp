/*
 * Checks the free functions that read and edit a text made of header lines, a blank line and a
 * body. They cover header lookup, value replacement, line removal and insertion, body access, and
 * name=value parameters inside a header value. Each editing test also checks that a refused edit
 * leaves the string byte for byte as it was, so a false return means nothing changed.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/mime.h"

namespace
{
// Three header lines, a blank line and a body. The position test counts its offsets in this exact
// string, so changing it breaks those numbers.
const std::string kControl =
    "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: bob\r\n\r\nhello";
}

TEST(MimeHeader, GetMatchesWholeNamesAtLineStartsInTheHeaderBlock)
{
    // Each row holds a text, the name asked for and the expected value; an empty value stands for
    // both an absent header and an empty one. The rows show that a trailing colon on the name is
    // accepted, that one extra colon after the name is skipped, and that a name must begin a line,
    // so "XVia" does not answer for "Via".
    const struct
    {
        std::string text, name, value;
    } cases[] = {
        {kControl, "Content-Type", "text/x-tormel"},
        {kControl, "Content-Type:", "text/x-tormel"},
        {kControl, "content-type", ""},  // names match with regard to case
        {kControl, "Via", ""},
        {kControl, "MIME-Version", "1.0"},
        {"XVia: a\r\nVia: b\r\n\r\n", "Via", "b"},
        {"A: 1\r\n\r\nB: 2", "B", ""},  // a header in the body is absent
        {"A: 1\r\nB: 2", "B", "2"},     // no blank line: value to the end
        {"A: 1\nB: 2\r\n", "B", "2"},   // a bare line feed starts a line
        {"Name:value\r\n", "Name", "value"},
        {"Name::value\r\n", "Name", "value"},
        {"Name:  x\r\n", "Name", " x"},  // one blank only is skipped
        {"Name: \r\n\r\n", "Name", ""},
        {"KeyNum: 00ff\r\n\r\n", "KeyNum:", "00ff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetMimeHeader(c.text, c.name), c.value) << c.text << " / " << c.name;
}

TEST(MimeHeader, LookupsStopAtTheEndOfTheText)
{
    // The key ends the text: the checks for a further ":" and a blank must
    // not look past it.
    const std::string cases[] = {"Name:", "A: 1\r\nName:", "A: 1\r\nName::"};
    for (const auto& text : cases)
    {
        int lineStart = -1;
        // The result is the index where the value starts, here one past the last byte, while
        // lineStart receives the index where the name begins.
        const int value = FindMimeHeader(text, "Name", &lineStart);
        EXPECT_EQ(value, static_cast<int>(text.size())) << text;
        EXPECT_EQ(lineStart, static_cast<int>(text.find("Name"))) << text;
        EXPECT_EQ(GetMimeHeader(text, "Name"), "") << text;
        std::string copy = text;
        // Set refuses because no line end follows the value, and the copy must come back
        // unchanged.
        EXPECT_FALSE(SetMimeHeader(copy, "Name", "x"));
        EXPECT_EQ(copy, text);
    }
}

TEST(MimeHeader, FindReportsLineStartAndValuePosition)
{
    int lineStart = -1;
    // In kControl the first line takes 19 bytes and the second 29, so Rcpt begins at 48. Skipping
    // "Rcpt" and ": " puts its value at 54.
    EXPECT_EQ(FindMimeHeader(kControl, "Rcpt", &lineStart), 54);
    EXPECT_EQ(lineStart, 48);
    EXPECT_EQ(FindMimeHeader(kControl, "Missing", &lineStart), -1);
    EXPECT_EQ(lineStart, 48);  // untouched when absent
    // The line-start pointer is optional.
    EXPECT_EQ(FindMimeHeader(kControl, "Rcpt"), 54);
}

TEST(MimeHeader, SetReplacesTheValueUpToTheLineEnd)
{
    std::string text = kControl;
    // Only the bytes from the value start to the line end are replaced, so the blank line and the
    // body follow unchanged.
    EXPECT_TRUE(SetMimeHeader(text, "Rcpt", "alice@example"));
    EXPECT_EQ(text,
              "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nRcpt: alice@example\r\n\r\nhello");
    EXPECT_TRUE(SetMimeHeader(text, "Rcpt", ""));
    EXPECT_EQ(GetMimeHeader(text, "Rcpt"), "");

    std::string absent = kControl;
    EXPECT_FALSE(SetMimeHeader(absent, "Via", "x"));
    EXPECT_EQ(absent, kControl);

    // A last line with no line break has no end to replace up to, so Set refuses it.
    std::string lastLine = "A: 1\r\nB: 2";
    EXPECT_FALSE(SetMimeHeader(lastLine, "B", "3"));
    EXPECT_EQ(lastLine, "A: 1\r\nB: 2");
}

TEST(MimeHeader, RemoveDeletesTheWholeLine)
{
    // Removal takes the whole line of the name together with its line end. A missing name, a last
    // line without a line end and a name found only in the body all leave the text as it was.
    const struct
    {
        std::string text, name, result;
    } cases[] = {
        {"A: 1\r\nB: 2\r\nC: 3\r\n\r\n", "B", "A: 1\r\nC: 3\r\n\r\n"},
        {"A: 1\r\nB: 2\r\nC: 3\r\n\r\n", "A", "B: 2\r\nC: 3\r\n\r\n"},
        {"A: 1\r\nB: 2\r\n\r\n", "X", "A: 1\r\nB: 2\r\n\r\n"},
        {"A: 1\r\nB: 2", "B", "A: 1\r\nB: 2"},
        {"A: 1\r\n\r\nB: 2\r\n", "B", "A: 1\r\n\r\nB: 2\r\n"},
    };
    for (const auto& c : cases)
    {
        std::string text = c.text;
        RemoveMimeHeader(text, c.name);
        EXPECT_EQ(text, c.result) << c.text << " / " << c.name;
    }
}

TEST(MimeHeader, AddAppendsAsTheLastHeaderLine)
{
    // The new line goes just before the blank line that ends the headers, so the body keeps its
    // place.
    std::string text = "A: 1\r\n\r\nbody";
    EXPECT_TRUE(AddMimeHeader(text, "B: 2"));
    EXPECT_EQ(text, "A: 1\r\nB: 2\r\n\r\nbody");
    EXPECT_TRUE(AddMimeHeader(text, "A: 3"));  // not replaced, added
    EXPECT_EQ(text, "A: 1\r\nB: 2\r\nA: 3\r\n\r\nbody");
    // Lookup returns the first match, so the earlier A still answers after a second A is appended.
    EXPECT_EQ(GetMimeHeader(text, "A"), "1");

    // Without a blank line there is no place to insert the header, so Add returns false and
    // changes nothing.
    std::string noBlank = "A: 1\r\n";
    EXPECT_FALSE(AddMimeHeader(noBlank, "B: 2"));
    EXPECT_EQ(noBlank, "A: 1\r\n");
}

TEST(MimeBody, GetAndSet)
{
    // The body is what follows the blank line. In these rows a lone line end after it reads as an
    // empty body, two line ends are kept, and text with no blank line has no body. The last row is
    // built with explicit lengths so its NUL byte stays inside both strings and must come back in
    // the body.
    const struct
    {
        std::string text, body;
    } cases[] = {
        {"A: 1\r\n\r\n\r\n", ""},
        {"A: 1\r\n\r\nx\r\n", "x\r\n"},
        {"A: 1\r\n\r\n\r\n\r\n", "\r\n\r\n"},
        {"A: 1\r\n", ""},
        {std::string("A: 1\r\n\r\nx\0y", 11), std::string("x\0y", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetMimeBody(c.text), c.body) << c.text;

    std::string text = "A: 1\r\n\r\nold body";
    // Set replaces everything after the blank line, whatever its length.
    EXPECT_TRUE(SetMimeBody(text, "new"));
    EXPECT_EQ(text, "A: 1\r\n\r\nnew");
    std::string noBlank = "A: 1\r\n";
    EXPECT_FALSE(SetMimeBody(noBlank, "new"));
    EXPECT_EQ(noBlank, "A: 1\r\n");
}

TEST(MimeParameter, FindsNamesAtTheStartOrAfterASemicolon)
{
    // position is the index of the first value byte, the one after '=', or -1 when the name is not
    // found. In "text/plain; charset=UTF-8" the name starts at 12 and '=' sits at 19, so the value
    // starts at 20. A name counts only at the start of the text, after leading blanks, or after a
    // ';'.
    const struct
    {
        std::string text, name;
        int position;
        std::string value;
    } cases[] = {
        {"text/plain; charset=UTF-8", "charset", 20, "UTF-8"},
        {"text/plain;charset=UTF-8", "charset", 19, "UTF-8"},
        {"charset=UTF-8", "charset", 8, "UTF-8"},
        {"xcharset=UTF-8", "charset", -1, ""},
        {"text/plain; charset", "charset", -1, ""},
        {"text/plain; charset:UTF-8", "charset", -1, ""},
        {"text/plain; charset=UTF-8; x=y", "charset", 20, "UTF-8"},
        {"text/plain; charset=UTF-8; x=y", "x", 29, "y"},
        {"a; xcharset=1; charset=2", "charset", 23, "2"},
        {"a=1 b=2", "b", -1, ""},   // a blank alone does not separate
        {"   charset=v", "charset", 11, "v"},
        {"=v", "", -1, ""},
        {"", "charset", -1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text + " / " + c.name);
        EXPECT_EQ(FindMimeParameter(c.text, c.name), c.position);
        EXPECT_EQ(GetMimeParameter(c.text, c.name), c.value);
    }
}

TEST(MimeParameter, SetInsideAHeaderValue)
{
    std::string text = "A: 1\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nbody";
    EXPECT_TRUE(SetMimeHeaderParameter(text, "Content-Type", "charset", "ISO-8859-1"));
    EXPECT_EQ(text, "A: 1\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\nbody");

    // The value ends at the next ';', so "x=y" after it survives the replacement.
    text = "Content-Type: text/plain; charset=UTF-8; x=y\r\n\r\n";
    EXPECT_TRUE(SetMimeHeaderParameter(text, "Content-Type", "charset", "a"));
    EXPECT_EQ(text, "Content-Type: text/plain; charset=a; x=y\r\n\r\n");

    // Each text must make Set return false and stay as it was.
    const std::string unchanged[] = {
        "Content-Type: text/plain\r\n\r\n",      // no parameter
        "Other: charset=UTF-8\r\n\r\n",          // no header
        "Content-Type: text/plain; charset=UTF-8",  // nothing ends the value
    };
    for (const auto& original : unchanged)
    {
        std::string copy = original;
        EXPECT_FALSE(SetMimeHeaderParameter(copy, "Content-Type", "charset", "x")) << original;
        EXPECT_EQ(copy, original);
    }
}
