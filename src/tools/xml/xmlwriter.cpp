/*
 * Serialises stXMLItem subtrees into a buffer that the writer accumulates. Write appends through
 * AppendItem, which recurses over the children and indents each element by its depth field.
 * GetText and WriteFile then hand out the buffer, first putting the header in front when asked.
 * Texts are escaped so the reader restores them; attributes, comments and instructions are written
 * as stored.
 */
#include "tools/xml/xmlwriter.h"

#include <cstdio>

namespace
{

const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n\r\n<!-- VornServer for Linux 2.2.1.0 -->\r\n";

// A CDATA section cannot hold "]]>": such a text is cut after each "]]" and
// written as several sections.
void AppendCData(std::string& out, const std::string& cdata)
{
    size_t start = 0;
    for (size_t end = cdata.find("]]>"); end != std::string::npos; end = cdata.find("]]>", start))
    {
        // Example: "a]]>b" is written as one section holding "a]]" and one holding ">b"; the
        // reader joins the sections back into "a]]>b".
        out += "<![CDATA[" + cdata.substr(start, end + 2 - start) + "]]>";
        start = end + 2;
    }
    out += "<![CDATA[" + cdata.substr(start) + "]]>";
}

void AppendItem(std::string& out, const stXMLItem& item, bool compact)
{
    const std::string indent(item.depth > 0 ? static_cast<size_t>(item.depth) : 0, '\t');
    if (!compact)
        out += indent;

    bool opened = false;
    bool lineEnd;
    // An instruction takes precedence: the element is written as "<?...?>" alone, without its
    // name, text or end tag.
    if (!item.instruction.empty())
    {
        out += "<?" + item.instruction + "?>";
        lineEnd = true;
    }
    else
    {
        if (item.comment.empty())
        {
            out += "<" + item.name;
            if (!item.attributes.empty())
                out += " " + item.attributes;
            out += ">";
            if (item.isCData)
                AppendCData(out, item.cdata);
            else if (!item.text.empty())
                out += EscapeXMLText(item.text);
            opened = true;
        }
        else
            out += "<!--" + item.comment + "-->";
        // A leaf's line ends after its end tag, so "<a>x</a>" stays on one line; an open tag with
        // children ends its line here.
        lineEnd = !compact && (item.HasChildren() || !opened);
    }
    if (lineEnd)
        out += "\r\n";

    for (const auto& child : item.children)
        AppendItem(out, *child, compact);

    if (opened)
    {
        if (!compact && item.HasChildren())
            out += indent;
        out += "</" + item.name + ">";
        if (!compact)
            out += "\r\n";
    }
}

} // namespace

std::string EscapeXMLText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

stXMLWriter::stXMLWriter() : headerWritten(false)
{
}

stXMLWriter::~stXMLWriter() = default;

int stXMLWriter::Write(const stXMLItem& item, bool compact, bool clearFirst)
{
    if (clearFirst)
        buffer.clear();
    AppendItem(buffer, item, compact);
    return 0;
}

int stXMLWriter::AddHeader()
{
    if (!headerWritten)
    {
        headerWritten = true;
        // A later Write with clearFirst removes the header, and headerWritten keeps it from being
        // put back.
        buffer.insert(0, kHeader);
    }
    return 0;
}

int stXMLWriter::GetText(std::string& out, bool withHeader)
{
    if (withHeader)
        AddHeader();
    out = buffer;
    return 0;
}

int stXMLWriter::WriteFile(const std::string& path, bool withHeader)
{
    if (withHeader)
        AddHeader();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return -1;
    const bool written = fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
    // A full disk often shows only when the last buffered bytes are flushed.
    const bool closed = fclose(f) == 0;
    return (written && closed) ? 0 : -1;
}
