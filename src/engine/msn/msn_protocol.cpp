/*
 * Implements the byte-level helpers for MSN lines and peer-to-peer frames: token lookup and
 * replacement, a saturating length reader, shape checks that tell a command line from stray
 * payload bytes, host:port checks, ASCII lowercasing and little-endian frame work. GetLineParam
 * and SetLineParam both locate tokens through TokenStart, so they agree on which token an index
 * names. RebuildP2PFrame expects a body that IsValidP2PFrame has accepted, and rewrites only the
 * two size words of the copied header.
 */
#include "engine/msn/msn_protocol.h"

#include <climits>

namespace
{

// Start of token number index, or npos when the line holds fewer blanks.
size_t TokenStart(const std::string& line, int index)
{
    if (index < 0)
        return std::string::npos;
    size_t start = 0;
    // Each pass skips one blank. For "MSG 5 N 120\r\n" and index 3, the blanks sit at 3, 5 and 7,
    // so token 3 starts at 8; index 0 always starts at 0.
    for (int i = 0; i < index; ++i)
    {
        size_t blank = line.find(' ', start);
        if (blank == std::string::npos)
            return std::string::npos;
        start = blank + 1;
    }
    return start;
}

bool IsTrailingSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

bool IsLeadingSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string GetLineParam(const std::string& line, int index)
{
    size_t start = TokenStart(line, index);
    if (start == std::string::npos)
        return "";
    // A token followed by a blank ends there, so only the last token can hold the line's "\r\n"
    // and trailing blanks, which the loop below cuts off.
    size_t end = line.find(' ', start);
    if (end != std::string::npos)
        return line.substr(start, end - start);
    end = line.size();
    while (end > start && IsTrailingSpace(line[end - 1]))
        --end;
    return line.substr(start, end - start);
}

void SetLineParam(std::string& line, int index, const std::string& value)
{
    size_t start = TokenStart(line, index);
    if (start == std::string::npos)
        return;
    size_t end = line.find(' ', start);
    // The last token is replaced together with the rest of the line, so setting token 3 of "MSG 5
    // N 120\r\n" to "7" gives "MSG 5 N 7\r\n".
    if (end != std::string::npos)
        line.replace(start, end - start, value);
    else
        line = line.substr(0, start) + value + "\r\n";
}

int ParseMsnLength(const std::string& token)
{
    size_t i = 0;
    while (i < token.size() && IsLeadingSpace(token[i]))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
    {
        negative = token[i] == '-';
        ++i;
    }
    long long value = 0;
    bool saturated = false;
    // Once the value passes INT_MAX it stops growing, so it cannot overflow long long however many
    // digits follow. "-2147483648" reaches 2147483648, saturates and comes back as INT_MIN, and
    // "99999999999" comes back as INT_MAX.
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
    {
        if (saturated)
            continue;
        value = value * 10 + (token[i] - '0');
        if (value > static_cast<long long>(INT_MAX))
            saturated = true;
    }
    if (saturated)
        return negative ? INT_MIN : INT_MAX;
    return static_cast<int>(negative ? -value : value);
}

bool IsCommandShaped(const std::string& line)
{
    if (line.size() < 4)
        return false;
    for (size_t i = 0; i < 3; ++i)
    {
        const char c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    // Byte 3 must be a blank, or the line must end right after the three characters, so "MSGX" and
    // "USR\r\nX" both fail.
    return line[3] == ' ' || line.compare(3, std::string::npos, "\r\n") == 0 ||
           line.compare(3, std::string::npos, "\n") == 0;
}

bool IsClientSwitchboardCommand(const std::string& line)
{
    if (!IsCommandShaped(line))
        return false;
    const std::string command = line.substr(0, 3);
    // Only blanks, "\r" and "\n" may follow a session end. "BYE\r\n" passes and "BYE now\r\n"
    // fails.
    if (command == "BYE" || command == "OUT" || command == "OTH" || command == "SSD")
        return line.find_first_not_of(" \r\n", 3) == std::string::npos;
    if (command != "USR" && command != "ANS" && command != "CAL" && command != "MSG")
        return false;
    const std::string id = GetLineParam(line, 1);
    // Token 1 must be a non-empty run of digits, so "MSG 12 N 5\r\n" passes and "MSG N 5\r\n"
    // fails.
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

bool IsHostPortAddress(const std::string& text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i)
    {
        if (IsLeadingSpace(text[i]))
            return false;
    }
    size_t digits = text.size() - colon - 1;
    // "host:" has 0 digits and is refused. Refusing more than five digits before summing keeps the
    // port sum small, so ":65536" is refused by value and ":123456" by its length.
    if (digits < 1 || digits > 5)
        return false;
    long port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + (text[i] - '0');
    }
    return port <= 65535;
}

void MsnLowerCase(std::string& text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

uint32_t ReadLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLE32(unsigned char* p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

bool IsValidP2PFrame(const unsigned char* body, size_t size, uint32_t* dataLength)
{
    const size_t overhead = MSN_P2P_HEADER_SIZE + MSN_P2P_FOOTER_SIZE;
    if (!body || size < overhead)
        return false;
    uint32_t length = ReadLE32(body + MSN_P2P_LENGTH_OFFSET);
    // The widening to 64 bits keeps a large size_t difference from being cut down to 32 bits and
    // matching a length word by accident.
    if (static_cast<uint64_t>(length) != static_cast<uint64_t>(size - overhead))
        return false;
    if (dataLength)
        *dataLength = length;
    return true;
}

std::string RebuildP2PFrame(const unsigned char* body, size_t size, const unsigned char* data,
                            size_t dataLength)
{
    unsigned char header[MSN_P2P_HEADER_SIZE];
    for (size_t i = 0; i < MSN_P2P_HEADER_SIZE; ++i)
        header[i] = body[i];
    uint32_t oldLength = ReadLE32(body + MSN_P2P_LENGTH_OFFSET);
    uint32_t newLength = static_cast<uint32_t>(dataLength);
    // Unsigned arithmetic wraps modulo 2^32, as the peers expect.
    uint32_t total = ReadLE32(header + MSN_P2P_TOTAL_SIZE_OFFSET) + newLength - oldLength;
    // For example, a total of 1000 with an old length of 200 and a new length of 216 becomes 1016.
    WriteLE32(header + MSN_P2P_TOTAL_SIZE_OFFSET, total);
    WriteLE32(header + MSN_P2P_LENGTH_OFFSET, newLength);

    std::string frame(reinterpret_cast<const char*>(header), MSN_P2P_HEADER_SIZE);
    if (dataLength)
        frame.append(reinterpret_cast<const char*>(data), dataLength);
    // The footer is the last four bytes of the old body, copied unchanged.
    frame.append(reinterpret_cast<const char*>(body + size - MSN_P2P_FOOTER_SIZE),
                 MSN_P2P_FOOTER_SIZE);
    return frame;
}
