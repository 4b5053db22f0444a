// Writer of the server's own XML dialect: serialises an element tree of the
// reader (stXMLItem) to text or to a file.
#ifndef VORN_TOOLS_XML_XMLWRITER_H
#define VORN_TOOLS_XML_XMLWRITER_H

#include <string>

#include "tools/xml/xmlreader.h"

class stXMLWriter
{
public:
    stXMLWriter();
    virtual ~stXMLWriter();

    // Appends the element and its subtree (emptying the output first when
    // clearFirst is set). Indented by depth with tabs and "\r\n" line ends,
    // or on one line when compact. Returns 0.
    int Write(const stXMLItem& item, bool compact, bool clearFirst);
    // Puts the header in front of the output, once in the writer's life.
    int AddHeader();
    // Copies the output (after adding the header when asked). Returns 0.
    int GetText(std::string& out, bool withHeader);
    // Writes the output to a file (created or truncated): 0, or -1 when it
    // cannot be opened or written completely.
    int WriteFile(const std::string& path, bool withHeader);

private:
    std::string buffer;
    bool headerWritten;
};

// The text with a backslash before every double quote, apostrophe, "<", ">"
// and backslash, so that the reader gives it back unchanged.
std::string EscapeXMLText(const std::string& text);

#endif
