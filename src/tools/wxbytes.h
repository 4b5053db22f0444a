// The one place where byte texts cross into the toolkit's strings and back.
//
// wxWidgets 3.2 stores Unicode; converting through the C locale turns any text
// holding a byte >= 0x80 into an empty string. These helpers map every byte to
// the code point of the same value and back, so all 256 byte values survive.
#ifndef VORN_TOOLS_WXBYTES_H
#define VORN_TOOLS_WXBYTES_H

#include <string>
#include <wx/string.h>

inline wxString BytesToWx(const std::string& bytes)
{
    return wxString::From8BitData(bytes.data(), bytes.size());
}

inline std::string WxToBytes(const wxString& text)
{
    const wxCharBuffer buf = text.To8BitData();
    return std::string(buf.data(), buf.length());
}

#endif
