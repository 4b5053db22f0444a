/*
 * Tests stXMLReader and stXMLItem by parsing strings and temporary files and comparing the
 * resulting trees through a compact text form. Parsing goes through ParseText, which captures
 * standard output. That lets each test check that accepted input logs nothing and malformed input
 * logs one error line. Describe renders an item as name(fields){children}. ExpectLinked walks a
 * tree checking parent pointers and depths, so parsed and copied trees are checked for both
 * content and structure. Table-driven cases cover the escape dialect, malformed input, the depth
 * limit, copying and assignment, child lookups and file reading.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tools/xml/xmlreader.h"

namespace
{

// A compact picture of a tree: name(fields){children}, fields only when set.
std::string Describe(const stXMLItem& item)
{
    // The root item has an empty name, so a parsed document's description starts with '{', and an
    // empty document describes as the empty string.
    std::string out = item.name;
    std::string fields;
    // Appends tag=value with ';' between entries and skips empty values, so an unset field leaves
    // no trace; text "1" and attributes "x=1" give "t=1;a=x=1".
    auto add = [&](const char* tag, const std::string& value) {
        if (value.empty())
            return;
        if (!fields.empty())
            fields += ';';
        fields += tag;
        fields += '=';
        fields += value;
    };
    add("t", item.text);
    add("a", item.attributes);
    add("c", item.comment);
    add("d", item.cdata);
    add("i", item.instruction);
    // isCData is a flag rather than a string, so it shows as the fixed value yes, and only when
    // set.
    if (item.isCData)
        add("cdata", "yes");
    if (!fields.empty())
        out += "(" + fields + ")";
    if (item.HasChildren())
    {
        out += '{';
        for (int i = 0; i < item.GetChildCount(); ++i)
            out += (i ? "," : "") + Describe(*item.GetChild(i));
        out += '}';
    }
    return out;
}

// Every child points to its holder and sits one level below it.
void ExpectLinked(const stXMLItem& item)
{
    // Recursion covers the whole subtree; each failure is tagged with the child's name to show
    // which link is wrong.
    for (int i = 0; i < item.GetChildCount(); ++i)
    {
        const stXMLItem* child = item.GetChild(i);
        EXPECT_EQ(child->parent, &item) << child->name;
        EXPECT_EQ(child->depth, item.depth + 1) << child->name;
        ExpectLinked(*child);
    }
}

// Parses a copy of input because Parse rewrites its buffer in place (escapes are removed, as
// UnescapesLongTextsInOnePass shows). Returns Parse's code and hands the captured standard output
// to log when one is given.
int ParseText(stXMLReader& reader, const std::string& input, std::string* log = nullptr)
{
    std::string buffer = input;
    // Capture must start before Parse so its error lines are collected instead of printed, and it
    // is ended before every return.
    testing::internal::CaptureStdout();
    const int rc = reader.Parse(buffer);
    const std::string out = testing::internal::GetCapturedStdout();
    if (log)
        *log = out;
    return rc;
}

// Writes content to a uniquely named file under /tmp and unlinks it on destruction, so each
// ReadFile case reads a real file; when mkstemp fails nothing is written.
class TempFile
{
public:
    explicit TempFile(const std::string& content)
    {
        char tmpl[] = "/tmp/vorn_xml_XXXXXX";
        const int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0)
        {
            // A short write fails the test rather than leaving a truncated file to be parsed.
            EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

} // namespace

// Each case is parsed by a fresh reader and must return 0, log nothing, match its description and
// be correctly linked. The text keeps nested comments, instructions and CDATA verbatim while they
// also fill their own fields. End tags match case-insensitively, and text after a child is dropped
// (x<b/>y keeps no text). Only the last instruction is kept, and a quote does not protect '>'
// inside an attribute unless that '>' is escaped with a backslash.
TEST(XMLReader, ParsesTheDialect)
{
    struct Case
    {
        const char* input;
        const char* tree;  // Describe() of the root
    };
    // Inputs are C string literals, so each backslash the reader sees is written as two: "1\\<2"
    // is the five characters 1\<2, which the reader turns into 1<2.
    const Case cases[] = {
        {"", ""},
        {"<a> x </a>", "{a(t= x )}"},
        {"<a></a><b/><c />", "{a,b,c}"},
        {"<a>x<b/>y</a>", "{a{b}}"},
        {"<a><b>1</b></a>", "{a{b(t=1)}}"},
        {"<a>x<!-- c -->y</a>", "{a(t=x<!-- c -->y;c= c )}"},
        {"<A>1</a>", "{A(t=1)}"},
        {"<a></a><b", "{a}"},
        {"<a>1\\<2</a>", "{a(t=1<2)}"},
        {"<a>x\\ny\\tz\\r</a>", "{a(t=x\ny\tz\r)}"},
        {"<a>\\\\n</a>", "{a(t=\\n)}"},
        {"<a>\\q\\/\\\"</a>", "{a(t=q/\")}"},
        {"<a  b=\"1\"  c=2 >z</a>", "{a(t=z;a=b=\"1\"  c=2)}"},
        {"<a b=\"x>y\">t</a>", "{a(t=y\">t;a=b=\"x)}"},
        {"<a b=\"x\\>y\">t</a>", "{a(t=t;a=b=\"x>y\")}"},
        {"<a><?target data?></a>", "{a(t=<?target data?>;i=target data)}"},
        {"<a><?one?><?two?></a>", "{a(t=<?one?><?two?>;i=two)}"},
        {"<?xml version=\"1.0\"?>\n<a/>", "(i=xml version=\"1.0\"){a}"},
        {"<a><![CDATA[x<y]]><![CDATA[\\z]]></a>", "{a(t=<![CDATA[x<y]]><![CDATA[\\z]]>;d=x<y\\z;cdata=yes)}"},
        {"<a><!-- 1 > 2 --></a>", "{a(t=<!-- 1 > 2 -->;c= 1 > 2 )}"},
        {"<a><!--\\x--></a>", "{a(t=<!--\\x-->;c=\\x)}"},
        {"<a><!-- a > b --></a>", "{a(t=<!-- a > b -->;c= a > b )}"},
        {"<a>&lt;</a>", "{a(t=&lt;)}"},
        // Escapes next to the places where the reader takes positions: the
        // end of a text, a tag's content, an attribute, the end of input.
        {"<a>x\\\\</a>", "{a(t=x\\)}"},
        {"<a>\\\\\\\\</a><b>y</b>", "{a(t=\\\\),b(t=y)}"},
        {"<a>\\\\\\n</a>", "{a(t=\\\n)}"},
        {"<a>\\!\\?</a>", "{a(t=!?)}"},
        {"<a\\>b c=\\\"d\\\">e</a\\>b>", "{a>b(t=e;a=c=\"d\")}"},
        {"<a\\ b>t</a\\ b>", "{a(t=t;a=b)}"},
        {"<a/>\\", "{a}"},
    };
    for (const Case& c : cases)
    {
        stXMLReader reader;
        std::string log;
        EXPECT_EQ(ParseText(reader, c.input, &log), 0) << c.input;
        EXPECT_EQ(Describe(*reader.GetRoot()), c.tree) << c.input;
        // An empty log shows that no error line is printed even for the unterminated trailing tag
        // and the lone trailing backslash, which both parse with 0.
        EXPECT_EQ(log, "") << c.input;
        ExpectLinked(*reader.GetRoot());
    }
}

// Each input must return -1 and print one message after the source-location prefix. Mismatched
// names give the generic Error text, while a stray end tag and an unclosed element have their own
// texts.
TEST(XMLReader, ReportsMalformedDocuments)
{
    struct Case
    {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"<a>1</b>", "XML: Error\n"},
        {"</a>", "XML: End TAG without Begin TAG!\n"},
        {"<a></a></a>", "XML: End TAG without Begin TAG!\n"},
        {"<a>", "XML: Unexpected end of file\n"},
        {"<a><b></a>", "XML: Error\n"},
        {"<a><!----></a>", "XML: Error\n"},  // too short for a comment: a start tag
    };
    for (const Case& c : cases)
    {
        stXMLReader reader;
        std::string log;
        EXPECT_EQ(ParseText(reader, c.input, &log), -1) << c.input;
        // An error line: "<source> (<line>): <text>".
        EXPECT_NE(log.find("../src/tools/xml/xmlreader.cpp ("), std::string::npos) << log;
        // find stops at the first "): ", so the compared text runs from there to the end of the
        // log, newline included; a second logged line would break the equality.
        EXPECT_EQ(log.substr(log.find("): ") + 3), c.error) << c.input;
    }
}

// Documents exactly MAX_DEPTH levels deep parse, and their innermost element's depth equals the
// level count. One more level, closed in place or not, must return -1 with the depth message, as
// must the 100000-level document.
TEST(XMLReader, RefusesElementsNestedTooDeep)
{
    // Nested n levels deep, the innermost element closed in place or not.
    auto nested = [](int n, bool selfClosing) {
        std::string doc;
        for (int i = 1; i < n; ++i)
            doc += "<e>";
        // The innermost element is one of the n levels, so n-1 wrappers plus it give depth n; n =
        // 3 gives <e><e><e/></e></e>.
        doc += selfClosing ? "<e/>" : "<e></e>";
        for (int i = 1; i < n; ++i)
            doc += "</e>";
        return doc;
    };
    struct Case
    {
        int depth;
        bool selfClosing;
        int rc;
    };
    const Case cases[] = {
        {stXMLReader::MAX_DEPTH, false, 0},
        {stXMLReader::MAX_DEPTH, true, 0},
        {stXMLReader::MAX_DEPTH + 1, false, -1},
        {stXMLReader::MAX_DEPTH + 1, true, -1},
        // Far beyond the stack's reach were it copied and deleted level by level.
        {100000, false, -1},
    };
    for (const Case& c : cases)
    {
        stXMLReader reader;
        std::string log;
        EXPECT_EQ(ParseText(reader, nested(c.depth, c.selfClosing), &log), c.rc) << c.depth;
        if (c.rc == 0)
        {
            EXPECT_EQ(log, "") << c.depth;
            const stXMLItem* item = reader.GetRoot();
            // Following the first child from the root reaches the innermost element, since each
            // level has exactly one child.
            while (item->HasChildren())
                item = item->GetChild(0);
            EXPECT_EQ(item->depth, c.depth);
        }
        else
            EXPECT_EQ(log.substr(log.find("): ") + 3), "XML: elements nested deeper than 256 levels\n")
                << c.depth;
    }
}

TEST(XMLReader, UnescapesLongTextsInOnePass)
{
    // Removing each backslash by moving the rest of the text took seconds
    // here; one pass takes milliseconds, even under the sanitizers.
    const size_t pairs = 500000;
    stXMLReader reader;
    // The 2*pairs backslashes are pairs escaped backslashes, each collapsing to one, so the
    // expected text is pairs backslashes; the trailing <b> checks that parsing continues correctly
    // after the long text.
    std::string buffer = "<a>" + std::string(2 * pairs, '\\') + "</a><b>\\n</b>";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(reader.Parse(buffer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_EQ(reader.GetRoot()->GetChildCount(), 2);
    EXPECT_EQ(reader.GetRoot()->GetChild(0)->text, std::string(pairs, '\\'));
    EXPECT_EQ(reader.GetRoot()->GetChild(1)->text, "\n");
    // The buffer is the text with its escapes processed.
    EXPECT_EQ(buffer, "<a>" + std::string(pairs, '\\') + "</a><b>\n</b>");
}

// FindChild matches names case-insensitively, and the document's XML declaration becomes the
// root's instruction. A comment among children becomes its element's comment, and whitespace
// between children leaves the element's text empty.
TEST(XMLReader, BuildsTheConfigurationTreeWithDepths)
{
    const std::string doc =
        "<?xml version=\"1.0\"?>\n"
        "<vorn-config>\n"
        "  <!-- sample -->\n"
        "  <msn><services><service><port>1863</port></service></services></msn>\n"
        "  <messages><banner_in>\\[secure\\]</banner_in></messages>\n"
        "</vorn-config>\n";
    stXMLReader reader;
    ASSERT_EQ(ParseText(reader, doc), 0);
    stXMLItem* root = reader.GetRoot();
    EXPECT_EQ(root->instruction, "xml version=\"1.0\"");
    stXMLItem* config = root->FindChild("VORN-CONFIG");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->depth, 1);
    EXPECT_EQ(config->text, "");
    EXPECT_EQ(config->comment, " sample ");
    stXMLItem* port = config->FindChild("msn")->FindChild("services")->FindChild("service")->FindChild("port");
    ASSERT_NE(port, nullptr);
    // Depth counts from the root item at 0: vorn-config 1, msn 2, services 3, service 4, port 5.
    EXPECT_EQ(port->depth, 5);
    EXPECT_EQ(port->text, "1863");
    EXPECT_EQ(config->FindChild("messages")->FindChild("banner_in")->text, "[secure]");
    ExpectLinked(*root);
}

// FindChild returns the first case-insensitive match, so "Services" finds the element with text 1
// although SERVICES follows it; GetChild returns null for any index outside 0..count-1.
TEST(XMLReader, ChildLookups)
{
    stXMLReader reader;
    ASSERT_EQ(ParseText(reader, "<r><services>1</services><SERVICES>2</SERVICES><x/></r>"), 0);
    stXMLItem* r = reader.GetRoot()->GetChild(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetChildCount(), 3);
    EXPECT_EQ(r->FindChild("Services")->text, "1");
    EXPECT_EQ(r->FindChild("missing"), nullptr);
    EXPECT_EQ(r->GetChild(-1), nullptr);
    EXPECT_EQ(r->GetChild(3), nullptr);
    EXPECT_EQ(r->GetChild(2)->name, "x");
    // Only direct children are searched.
    EXPECT_EQ(reader.GetRoot()->FindChild("x"), nullptr);
}

// Deleting the reader before inspecting the copy shows that children are duplicated, not shared;
// the copy keeps the source's depth of 1 and its children link to the copy.
TEST(XMLItem, DeepCopyIsIndependentOfItsSource)
{
    stXMLReader* reader = new stXMLReader;
    ASSERT_EQ(ParseText(*reader, "<a x=1><b><c>deep</c></b><d/></a>"), 0);
    stXMLItem copy(*reader->GetRoot()->GetChild(0));
    delete reader;

    EXPECT_EQ(Describe(copy), "a(a=x=1){b{c(t=deep)},d}");
    EXPECT_EQ(copy.depth, 1);
    ExpectLinked(copy);
}

// Self-assignment must not clear the tree. Assigning a child to its own parent must take the
// child's data before the old children, the source among them, are freed.
TEST(XMLItem, AssignmentFromItselfOrADescendantKeepsTheData)
{
    stXMLItem a("a", nullptr);
    stXMLItem b("b", nullptr);
    stXMLItem c("c", "leaf", nullptr);
    b.AddChild(c);
    a.AddChild(b);

    stXMLItem& self = a;
    a = self;
    EXPECT_EQ(Describe(a), "a{b{c(t=leaf)}}");

    // The source dies with the children it replaces.
    a = *a.GetChild(0);
    EXPECT_EQ(Describe(a), "b{c(t=leaf)}");
    ExpectLinked(a);
}

// AddChild stores a separate copy and returns it, and it sets parent and depth on both the copy
// and the argument. Clear empties the name, every field, the CDATA flag and the children, so the
// description becomes empty.
TEST(XMLItem, AddChildStoresACopyAndClearResets)
{
    stXMLItem parent("p", nullptr);
    stXMLItem child("c", "t", nullptr);
    stXMLItem* stored = parent.AddChild(child);
    EXPECT_NE(stored, &child);
    EXPECT_EQ(stored->parent, &parent);
    EXPECT_EQ(stored->depth, 1);
    EXPECT_EQ(child.parent, &parent);  // the argument is updated as well
    child.text = "changed";
    EXPECT_EQ(stored->text, "t");

    parent.comment = "x";
    parent.isCData = true;
    parent.Clear();
    EXPECT_EQ(Describe(parent), "");
    EXPECT_FALSE(parent.HasChildren());
}

TEST(XMLReader, ReadsFiles)
{
    stXMLReader reader;
    EXPECT_EQ(reader.ReadFile("/nonexistent/vorn.conf"), -1);

    // A reader used for a second file forgets the first one.
    TempFile first("<a>1</a>");
    TempFile second("<b>2</b>");
    ASSERT_EQ(reader.ReadFile(first.path), 0);
    ASSERT_EQ(reader.ReadFile(second.path), 0);
    EXPECT_EQ(Describe(*reader.GetRoot()), "{b(t=2)}");

    // A zero byte cuts off the rest of its 255-byte chunk only.
    std::string chunk = std::string("<a>1</a>") + '\0' + "<lost>";
    // Padding to 255 bytes puts <c/> at the start of the second chunk, so only <lost> and the
    // spaces after the zero byte are dropped; the newlines push <d> into later chunks, which still
    // parse.
    chunk.resize(255, ' ');
    TempFile withZero(chunk + "<c/>" + std::string(600, '\n') + "<d>4</d>");
    ASSERT_EQ(reader.ReadFile(withZero.path), 0);
    EXPECT_EQ(Describe(*reader.GetRoot()), "{a(t=1),c,d(t=4)}");
}

// Reading a directory must return -1 with a message naming the path, rather than waiting on a read
// that never delivers data.
TEST(XMLReader, DirectoryIsAReadErrorNotAHang)
{
    stXMLReader reader;
    testing::internal::CaptureStdout();
    const int rc = reader.ReadFile("/tmp");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("XML: unable to read '/tmp': "), std::string::npos) << log;
}
