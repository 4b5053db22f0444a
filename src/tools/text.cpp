#include "tools/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <wx/strconv.h>

namespace
{
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char kInvalid = 64;

struct DecodeTable
{
    unsigned char value[256];
    DecodeTable()
    {
        memset(value, kInvalid, sizeof(value));
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] =
                static_cast<unsigned char>(i);
    }
};

const DecodeTable& Base64Table()
{
    static const DecodeTable table;
    return table;
}

// Writes the characters for n input bytes into out (which has room for them)
// and returns how many were written.
size_t EncodeInto(const unsigned char* in, size_t n, char* out)
{
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3)
    {
        const unsigned a = in[i], b = in[i + 1], c = in[i + 2];
        out[o++] = kBase64Alphabet[a >> 2];
        out[o++] = kBase64Alphabet[((a & 3) << 4) | (b >> 4)];
        out[o++] = kBase64Alphabet[((b & 15) << 2) | (c >> 6)];
        out[o++] = kBase64Alphabet[c & 63];
    }
    if (n - i == 1)
    {
        const unsigned a = in[i];
        out[o++] = kBase64Alphabet[a >> 2];
        out[o++] = kBase64Alphabet[(a & 3) << 4];
    }
    else if (n - i == 2)
    {
        const unsigned a = in[i], b = in[i + 1];
        out[o++] = kBase64Alphabet[a >> 2];
        out[o++] = kBase64Alphabet[((a & 3) << 4) | (b >> 4)];
        out[o++] = kBase64Alphabet[(b & 15) << 2];
    }
    return o;
}

// Decodes n alphabet characters (already known to be valid) into out and
// returns the number of bytes written. A lone final character yields nothing.
size_t DecodeInto(const unsigned char* text, size_t n, unsigned char* out)
{
    const unsigned char* v = Base64Table().value;
    size_t o = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const unsigned w = v[text[i]], x = v[text[i + 1]], y = v[text[i + 2]],
                       z = v[text[i + 3]];
        out[o++] = static_cast<unsigned char>((w << 2) | (x >> 4));
        out[o++] = static_cast<unsigned char>(((x << 4) | (y >> 2)) & 255);
        out[o++] = static_cast<unsigned char>(((y << 6) | z) & 255);
    }
    const size_t rest = n - i;
    if (rest >= 2)
    {
        const unsigned w = v[text[i]], x = v[text[i + 1]];
        out[o++] = static_cast<unsigned char>((w << 2) | (x >> 4));
        if (rest == 3)
        {
            const unsigned y = v[text[i + 2]];
            out[o++] = static_cast<unsigned char>(((x << 4) | (y >> 2)) & 255);
        }
    }
    return o;
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int ToInt(size_t pos)
{
    return (pos == std::string::npos || pos > static_cast<size_t>(INT_MAX))
               ? -1
               : static_cast<int>(pos);
}
}  // namespace

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    std::string out;
    size_t from = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, from))
    {
        out.append(text, from, p - from);
        out += with;
        from = p + what.size();
    }
    if (from == 0)
        return;
    out.append(text, from, std::string::npos);
    text.swap(out);
}

char* Base64Encode(const char* data, unsigned length)
{
    if (!data)
        length = 0;
    const size_t size = (static_cast<size_t>(length) + 2) / 3 * 4 + 11;
    char* out = new char[size];
    const size_t n = EncodeInto(reinterpret_cast<const unsigned char*>(data), length, out);
    out[n] = '\0';
    return out;
}

std::string Base64Encode(const std::string& data)
{
    std::string out((data.size() + 2) / 3 * 4, '\0');
    out.resize(EncodeInto(reinterpret_cast<const unsigned char*>(data.data()),
                          data.size(), &out[0]));
    return out;
}

unsigned char* Base64Decode(const unsigned char* text, unsigned* length)
{
    const unsigned char* v = Base64Table().value;
    size_t n = 0;
    if (text)
        while (v[text[n]] != kInvalid)
            ++n;
    const size_t size = (n + 3) / 4 * 3 + 11;
    unsigned char* out = new unsigned char[size];
    const size_t decoded = n ? DecodeInto(text, n, out) : 0;
    out[decoded] = 0;
    if (length)
        *length = static_cast<unsigned>(decoded);
    return out;
}

std::string Base64Decode(const std::string& text)
{
    const unsigned char* v = Base64Table().value;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = 0;
    while (n < text.size() && v[p[n]] != kInvalid)
        ++n;
    std::string out((n + 3) / 4 * 3, '\0');
    out.resize(DecodeInto(p, n, reinterpret_cast<unsigned char*>(&out[0])));
    return out;
}

void UInt64ToHex(char* out, uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i)
    {
        out[i] = digits[value & 15];
        value >>= 4;
    }
    out[16] = '\0';
}

std::string UInt64ToHex(uint64_t value)
{
    char buf[17];
    UInt64ToHex(buf, value);
    return std::string(buf, 16);
}

uint64_t HexToUInt64(const std::string& text)
{
    // Shifting drops the digits that move past 64 bits, so only the last 16
    // characters count; a character that is no digit still takes its place.
    uint64_t result = 0;
    for (char c : text)
    {
        if (c == '\0')
            break;
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        result = (result << 4) | digit;
    }
    return result;
}

std::string EncodeText(const std::string& text, int format, bool escapeBlanks)
{
    if (format == TEXT_FORMAT_UTF8)
        return ToUtf8(text, escapeBlanks);
    return text;
}

std::string ToUtf8(const std::string& text, bool escapeBlanks)
{
    const unsigned length = Latin1ToUtf8(nullptr, text.c_str(), 0);
    if (length == 0)
        return std::string();
    std::string out(length, '\0');
    Latin1ToUtf8(&out[0], text.c_str(), length);
    if (escapeBlanks)
    {
        ReplaceAll(out, " ", "%20");
        ReplaceAll(out, "\t", "%20");
        ReplaceAll(out, "\r", "%20");
        ReplaceAll(out, "\n", "%20");
    }
    return out;
}

unsigned Latin1ToUtf8(char* out, const char* text, unsigned outSize)
{
    if (!text)
    {
        if (out && outSize > 0)
            out[0] = '\0';
        return 0;
    }
    unsigned count = 0;
    // Every byte written is checked against outSize, so a two-byte sequence
    // that does not fit is cut rather than written past the end.
    auto put = [&](unsigned char b) {
        if (out && count < outSize)
            out[count] = static_cast<char>(b);
        ++count;
    };
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    {
        if (out && count >= outSize)
            break;
        if (*p < 0x80)
        {
            put(*p);
        }
        else
        {
            put(static_cast<unsigned char>(0xC0 | (*p >> 6)));
            put(static_cast<unsigned char>(0x80 | (*p & 0x3F)));
        }
    }
    if (out && count < outSize)
        out[count] = '\0';
    return count;
}

namespace
{

// Characters pass the toolkit's converters as code points: a surrogate among
// them is half of a pair that did not decode.
static_assert(sizeof(wchar_t) == 4, "wide characters must hold whole code points");

// in as characters; false when it does not decode, or decodes to a surrogate
// (half of a pair that did not decode) or to a number beyond U+10FFFF (two
// low surrogates in a row), on which the encoders would assert.
bool DecodeChars(const wxMBConv& from, const std::string& in, std::wstring& chars)
{
    chars.clear();
    if (in.empty())
        return true;
    const size_t count = from.ToWChar(nullptr, 0, in.data(), in.size());
    if (count == wxCONV_FAILED)
        return false;
    chars.assign(count, L'\0');
    if (from.ToWChar(&chars[0], count, in.data(), in.size()) == wxCONV_FAILED)
        return false;
    for (wchar_t c : chars)
        if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<uint32_t>(c) > 0x10FFFF)
            return false;
    return true;
}

// The characters encoded by to; false when that fails.
bool EncodeChars(const wxMBConv& to, const std::wstring& chars, std::string& out)
{
    out.clear();
    if (chars.empty())
        return true;
    const size_t length = to.FromWChar(nullptr, 0, chars.data(), chars.size());
    if (length == wxCONV_FAILED)
        return false;
    out.assign(length, '\0');
    return to.FromWChar(&out[0], length, chars.data(), chars.size()) != wxCONV_FAILED;
}

}  // namespace

bool Utf16BEToUtf8(const std::string& utf16, std::string& out)
{
    std::wstring chars;
    std::string converted;
    if (!DecodeChars(wxMBConvUTF16BE(), utf16, chars) ||
        !EncodeChars(wxMBConvUTF8(), chars, converted))
        return false;
    out.swap(converted);
    return true;
}

bool Utf8ToUtf16BE(const std::string& utf8, std::string& out)
{
    // The toolkit decodes overlong forms too (E0 80 80 as U+0000): a text is
    // well-formed only when its characters encode back to the same bytes.
    std::wstring chars;
    std::string shortest;
    std::string converted;
    if (!DecodeChars(wxMBConvUTF8(), utf8, chars) ||
        !EncodeChars(wxMBConvUTF8(), chars, shortest) || shortest != utf8 ||
        !EncodeChars(wxMBConvUTF16BE(), chars, converted))
        return false;
    out.swap(converted);
    return true;
}

std::string UrlEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text)
    {
        if (c == '\0')
            break;
        if (IsAsciiAlnum(c))
        {
            out += c;
        }
        else
        {
            const unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string TrimSpace(const std::string& text)
{
    // The white space of the POSIX locale, which the server never changes.
    static const char kSpace[] = " \t\n\v\f\r";
    const size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

int FindNoCase(const std::string& text, const std::string& what, int from)
{
    if (from < 0)
        from = 0;
    if (static_cast<size_t>(from) > text.size())
        return -1;
    return ToInt(LowerAscii(text).find(LowerAscii(what), static_cast<size_t>(from)));
}

void ReplaceTags(std::string& text, const std::string& open,
                 const std::string& close, const std::string& replacement)
{
    // An empty open text matches everywhere and would never end.
    if (open.empty())
        return;
    const size_t npos = std::string::npos;
    const std::string lowerOpen = LowerAscii(open);
    const std::string lowerClose = LowerAscii(close);
    const std::string lowerReplacement = LowerAscii(replacement);

    // Peers control these texts, so the work stays linear in their length.
    // After a span at p is replaced, the search resumes at p + 1 and nothing
    // before that can change again: that part moves to out. The rest (the
    // replacement's tail, then the unsearched text) stays in work[off..],
    // with lowerWork as its case-folded twin for the searches. The tail is
    // written into the consumed room in front of the rest instead of
    // shifting the rest for every span.
    std::string out;
    out.reserve(text.size());
    std::string work = text;
    std::string lowerWork = LowerAscii(text);
    size_t off = 0;

    // work[..tailEnd) holds the last replacement's tail, if any. A span that
    // lies wholly inside it would replace the replacement's own text by
    // itself again and again without end; such a span is left alone.
    size_t tailEnd = 0;

    // No close starts at or after noCloseFrom (npos: unknown). Only the
    // replacement's tail is ever put back in front of it, so later searches
    // need to look only before it, and at closes that straddle into it.
    size_t noCloseFrom = npos;

    size_t p = lowerWork.find(lowerOpen, off);
    while (p != npos)
    {
        size_t e = npos;
        if (noCloseFrom == npos)
        {
            e = lowerWork.find(lowerClose, p);
        }
        else if (p < noCloseFrom)
        {
            const size_t limit = std::min(
                work.size(), noCloseFrom + std::max<size_t>(lowerClose.size(), 1) - 1);
            e = std::string_view(lowerWork).substr(0, limit).find(lowerClose, p);
        }
        if (e == npos)
            noCloseFrom = p;
        size_t end = (e != npos) ? e + 1 : p + lowerOpen.size();
        if (end > work.size())
            end = work.size();

        if (end <= tailEnd)
        {
            p = lowerWork.find(lowerOpen, p + 1);
            continue;
        }

        out.append(work, off, p - off);
        if (replacement.empty())
        {
            // The search resumes one byte after the span's start, which is
            // now the first byte after the span: that byte is final too.
            off = end;
            if (off >= work.size())
                break;
            out += work[off++];
            tailEnd = 0;
        }
        else
        {
            out += replacement[0];
            const size_t tail = replacement.size() - 1;
            // The tail overwrites what lies before end.
            if (noCloseFrom != npos && noCloseFrom < end)
                noCloseFrom = end;
            if (end < tail)
            {
                // Not enough consumed room in front: rebuild with room for
                // as much as remains, so that rebuilding stays rare.
                const size_t room = tail + (work.size() - end);
                work = std::string(room, '\0') + work.substr(end);
                lowerWork = std::string(room, '\0') + lowerWork.substr(end);
                if (noCloseFrom != npos)
                    noCloseFrom = noCloseFrom - end + room;
                end = room;
            }
            off = end - tail;
            work.replace(off, tail, replacement, 1, tail);
            lowerWork.replace(off, tail, lowerReplacement, 1, tail);
            tailEnd = end;
        }
        p = lowerWork.find(lowerOpen, off);
    }
    if (off < work.size())
        out.append(work, off, npos);
    text.swap(out);
}

void StripHtml(std::string& text)
{
    for (;;)
    {
        const size_t lt = text.find('<');
        const size_t gt = text.find('>');
        if (lt == std::string::npos || gt == std::string::npos || gt < lt)
            break;
        text.erase(lt, gt - lt + 1);
    }
    ReplaceAll(text, "&gt;", ">");
    ReplaceAll(text, "&lt;", "<");
    ReplaceAll(text, "&quot;", "\"");
}

void RtfEndControlWord(std::string& word, std::string& out)
{
    const std::string lower = LowerAscii(word);
    if (lower == "par")
        out += "\r\n";
    else if (lower == "tab")
        out += "\t";
    word.clear();
}

void RtfToText(std::string& text)
{
    if (text.compare(0, 5, "{\\rtf") != 0)
        return;
    std::string out;
    std::string word;
    long depth = 0;
    bool inWord = false;
    bool afterBackslash = false;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i)
    {
        const char c = text[i];
        if (inWord)
        {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            {
                RtfEndControlWord(word, out);
                inWord = false;
            }
            else if (c == '\\')
            {
                RtfEndControlWord(word, out);
            }
            else if (c == '{')
            {
                RtfEndControlWord(word, out);
                ++depth;
                inWord = false;
            }
            else if (c == '}')
            {
                RtfEndControlWord(word, out);
                --depth;
                inWord = false;
            }
            else
            {
                word += c;
            }
        }
        else if (afterBackslash)
        {
            if (depth <= 1)
                out += c;
            afterBackslash = false;
        }
        else if (c == '\r' || c == '\n' || c == '\t')
        {
        }
        else if (c == '{')
        {
            ++depth;
        }
        else if (c == '}')
        {
            --depth;
        }
        else if (c == '\\')
        {
            if (i + 1 < n && IsAsciiAlnum(text[i + 1]))
                inWord = true;
            else
                afterBackslash = true;
        }
        else if (depth <= 1)
        {
            out += c;
        }
    }
    text.swap(out);
}

void InsertText(std::string& text, int position, const std::string& insert)
{
    size_t at = position < 0 ? 0 : static_cast<size_t>(position);
    if (at > text.size())
        at = text.size();
    text.insert(at, insert);
}
