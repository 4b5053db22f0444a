#include "tools/mime.h"

#include <climits>

namespace
{
const char kBlankLine[] = "\r\n\r\n";
const size_t npos = std::string::npos;

// The position of the header's value, or npos. Every look at a byte checks it
// against the text's end: the value may end the text right after its key.
size_t FindHeaderValue(const std::string& text, const std::string& name, size_t* lineStart)
{
    std::string key = name;
    if (name.find(':') == npos)
        key += ':';

    size_t pos = text.find(key);
    while (pos != npos && pos != 0 && text[pos - 1] != '\n')
        pos = text.find(key, pos + key.size());
    if (pos == npos)
        return npos;

    // Only the first match at a line start counts, and only in the header
    // block: a header line quoted in the body is never found.
    const size_t blank = text.find(kBlankLine);
    if (blank != npos && blank < pos)
        return npos;

    if (lineStart)
        *lineStart = pos;
    size_t value = pos + key.size();
    if (value < text.size() && text[value] == ':')
        ++value;
    if (value < text.size() && text[value] == ' ')
        ++value;
    return value;
}

size_t FindParameterValue(const std::string& text, const std::string& name)
{
    if (name.empty())
        return npos;
    for (size_t pos = text.find(name); pos != npos; pos = text.find(name, pos + name.size()))
    {
        const size_t after = pos + name.size();
        if (after >= text.size() || text[after] != '=')
            continue;
        // Walk back over blanks; the walk stops at the start of the text, and
        // a name preceded only by blanks stands at the start of the list.
        size_t i = pos;
        while (i > 0 && text[i - 1] == ' ')
            --i;
        if (i == 0 || text[i - 1] == ';')
            return after + 1;
    }
    return npos;
}

// The earliest "\r\n", blank or ";" at or after from, or npos.
size_t FindParameterEnd(const std::string& text, size_t from)
{
    size_t end = text.find("\r\n", from);
    const size_t blank = text.find(' ', from);
    const size_t semicolon = text.find(';', from);
    if (blank < end)
        end = blank;
    if (semicolon < end)
        end = semicolon;
    return end;
}

int ToInt(size_t pos)
{
    return (pos == npos || pos > static_cast<size_t>(INT_MAX)) ? -1 : static_cast<int>(pos);
}
}  // namespace

int FindMimeHeader(const std::string& text, const std::string& name, int* lineStart)
{
    size_t start = 0;
    const int value = ToInt(FindHeaderValue(text, name, &start));
    if (value >= 0 && lineStart)
        *lineStart = static_cast<int>(start);
    return value;
}

std::string GetMimeHeader(const std::string& text, const std::string& name)
{
    const size_t value = FindHeaderValue(text, name, nullptr);
    if (value == npos)
        return std::string();
    const size_t end = text.find("\r\n", value);
    return text.substr(value, end == npos ? npos : end - value);
}

bool SetMimeHeader(std::string& text, const std::string& name, const std::string& value)
{
    const size_t pos = FindHeaderValue(text, name, nullptr);
    if (pos == npos)
        return false;
    const size_t end = text.find("\r\n", pos);
    if (end == npos)
        return false;
    text.replace(pos, end - pos, value);
    return true;
}

void RemoveMimeHeader(std::string& text, const std::string& name)
{
    size_t start = 0;
    const size_t pos = FindHeaderValue(text, name, &start);
    if (pos == npos)
        return;
    const size_t end = text.find("\r\n", pos);
    if (end == npos)
        return;
    text.erase(start, end + 2 - start);
}

bool AddMimeHeader(std::string& text, const std::string& line)
{
    const size_t blank = text.find(kBlankLine);
    if (blank == npos)
        return false;
    text.insert(blank + 2, line + "\r\n");
    return true;
}

std::string GetMimeBody(const std::string& text)
{
    const size_t blank = text.find(kBlankLine);
    if (blank == npos)
        return std::string();
    std::string body = text.substr(blank + 4);
    if (body == "\r\n")
        return std::string();
    return body;
}

bool SetMimeBody(std::string& text, const std::string& body)
{
    const size_t blank = text.find(kBlankLine);
    if (blank == npos)
        return false;
    text.erase(blank + 4);
    text += body;
    return true;
}

int FindMimeParameter(const std::string& text, const std::string& name)
{
    return ToInt(FindParameterValue(text, name));
}

std::string GetMimeParameter(const std::string& text, const std::string& name)
{
    const size_t value = FindParameterValue(text, name);
    if (value == npos)
        return std::string();
    const size_t end = FindParameterEnd(text, value);
    return text.substr(value, end == npos ? npos : end - value);
}

bool SetMimeHeaderParameter(std::string& text, const std::string& header,
                            const std::string& name, const std::string& value)
{
    const size_t headerValue = FindHeaderValue(text, header, nullptr);
    if (headerValue == npos)
        return false;
    const size_t param = FindParameterValue(GetMimeHeader(text, header), name);
    if (param == npos)
        return false;
    // The parameter was found inside the header's value; its place in the
    // whole text is counted from the value's start.
    const size_t pos = headerValue + param;
    const size_t end = FindParameterEnd(text, pos);
    if (end == npos)
        return false;
    text.replace(pos, end - pos, value);
    return true;
}
