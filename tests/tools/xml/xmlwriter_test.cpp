/*
 * Tests stXMLWriter by writing hand-built stXMLItem trees and comparing the produced text, then
 * parsing escaped output back with stXMLReader. Write serializes an item into the writer, and
 * GetText copies the result out. Indented output puts one tab per depth level before each element
 * and ends lines with CRLF, while compact output has neither. The header is produced at most once
 * per writer. WriteFile reports failures with -1.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tools/xml/xmlreader.h"
#include "tools/xml/xmlwriter.h"

namespace
{

// The text a writer puts before its first output when Write's third argument is false: an XML
// declaration, an empty line and a comment, each line ended by CRLF.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n\r\n<!-- VornServer for Linux 2.2.1.0 -->\r\n";

// Writes item with true as the third argument, so no header appears, and returns the text; a
// nonzero result from GetText fails the test.
std::string Written(const stXMLItem& item, bool compact)
{
    stXMLWriter writer;
    writer.Write(item, compact, true);
    std::string out;
    EXPECT_EQ(writer.GetText(out, false), 0);
    return out;
}

} // namespace

TEST(XMLWriter, WritesElementsIndentedOrCompact)
{
    stXMLItem port("port", "1863", nullptr);
    // The depth field, not a position in a tree, decides indentation: depth 2 gives two tabs.
    port.depth = 2;
    EXPECT_EQ(Written(port, false), "\t\t<port>1863</port>\r\n");

    stXMLItem a("a", nullptr);
    stXMLItem b("b", "x", nullptr);
    a.AddChild(b);
    EXPECT_EQ(Written(a, false), "<a>\r\n\t<b>x</b>\r\n</a>\r\n");
    EXPECT_EQ(Written(a, true), "<a><b>x</b></a>");

    // A subtree built on its own is indented where it is stored.
    stXMLItem outer("o", nullptr);
    stXMLItem mid("m", nullptr);
    stXMLItem leaf("l", "y", nullptr);
    mid.AddChild(leaf);
    outer.AddChild(mid);
    EXPECT_EQ(Written(outer, false), "<o>\r\n\t<m>\r\n\t\t<l>y</l>\r\n\t</m>\r\n</o>\r\n");

    stXMLItem attr("service", nullptr);
    attr.attributes = "id=\"1\"";
    EXPECT_EQ(Written(attr, true), "<service id=\"1\"></service>");
}

TEST(XMLWriter, CommentsInstructionsAndCData)
{
    struct Case
    {
        const char* comment;
        const char* instruction;
        const char* cdata;  // null: not a CDATA element
        const char* text;
        const char* out;    // compact = false, depth 0, one child "c"
    };
    const Case cases[] = {
        {"note", "", nullptr, "t", "<!--note-->\r\n\t<c></c>\r\n"},
        {"note", "xml version=\"1.0\"", nullptr, "t", "<?xml version=\"1.0\"?>\r\n\t<c></c>\r\n"},
        {"", "", "a]]>b", "ignored", "<e><![CDATA[a]]]]><![CDATA[>b]]>\r\n\t<c></c>\r\n</e>\r\n"},
        {"", "", "", "ignored", "<e><![CDATA[]]>\r\n\t<c></c>\r\n</e>\r\n"},
        {"", "", nullptr, "1<2\\", "<e>1\\<2\\\\\r\n\t<c></c>\r\n</e>\r\n"},
    };
    for (const Case& c : cases)
    {
        stXMLItem e("e", c.text, nullptr);
        e.comment = c.comment;
        e.instruction = c.instruction;
        if (c.cdata)
        {
            e.isCData = true;
            e.cdata = c.cdata;
        }
        stXMLItem child("c", nullptr);
        e.AddChild(child);
        EXPECT_EQ(Written(e, false), c.out) << c.out;
    }

    // An instruction ends its line even in compact mode.
    stXMLItem pi("", nullptr);
    pi.instruction = "x";
    EXPECT_EQ(Written(pi, true), "<?x?>\r\n");
}

// EscapeXMLText puts a backslash before quotes, apostrophes, angle brackets and backslashes and
// leaves newlines as they are. The round trip shows the reader undoes exactly that, including a
// literal backslash followed by n.
TEST(XMLWriter, EscapedTextReadsBackUnchanged)
{
    EXPECT_EQ(EscapeXMLText("a\"b'c<d>e\\f\n"), "a\\\"b\\'c\\<d\\>e\\\\f\n");

    const std::string hostile = "say \"hi\" <b></b> \\ it's\ttab\n\\n";
    stXMLItem top("vorn-config", nullptr);
    stXMLItem messages("messages", nullptr);
    stXMLItem takeoverText("takeover", hostile, nullptr);
    messages.AddChild(takeoverText);
    top.AddChild(messages);
    stXMLWriter writer;
    writer.Write(top, false, true);
    std::string out;
    writer.GetText(out, true);

    stXMLReader again;
    ASSERT_EQ(again.Parse(out), 0);
    const stXMLItem* takeover = again.GetRoot()->FindChild("vorn-config")->FindChild("messages")->FindChild("takeover");
    ASSERT_NE(takeover, nullptr);
    EXPECT_EQ(takeover->text, hostile);
    // The header's comment sits at document level, so the reader stores it on the root.
    EXPECT_EQ(again.GetRoot()->comment, " VornServer for Linux 2.2.1.0 ");
}

// The header is written only once per writer. WriteFile returns -1 both when the file cannot be
// opened and when its bytes cannot be written, and a failed WriteFile leaves the text available to
// GetText.
TEST(XMLWriter, HeaderComesOnceAndFilesReportFailures)
{
    stXMLItem a("a", "1", nullptr);
    stXMLWriter writer;
    writer.Write(a, true, false);
    std::string out;
    writer.GetText(out, true);
    writer.GetText(out, true);
    EXPECT_EQ(out, kHeader + "<a>1</a>");
    // Emptying the output does not bring the header back.
    writer.Write(a, true, true);
    writer.GetText(out, true);
    EXPECT_EQ(out, "<a>1</a>");

    char tmpl[] = "/tmp/vorn_xmlw_XXXXXX";
    // mkstemp is used only to reserve a unique name; WriteFile then writes into that existing
    // file.
    close(mkstemp(tmpl));
    EXPECT_EQ(writer.WriteFile(tmpl, false), 0);
    std::ifstream in(tmpl, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "<a>1</a>");
    unlink(tmpl);

    stXMLWriter other;
    other.Write(a, true, false);
    EXPECT_EQ(other.WriteFile("/nonexistent/dir/out.xml", true), -1);
    other.GetText(out, false);
    EXPECT_EQ(out, kHeader + "<a>1</a>");
    // The device accepts the open but no byte.
    EXPECT_EQ(other.WriteFile("/dev/full", false), -1);
}
