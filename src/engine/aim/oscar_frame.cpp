#include "engine/aim/oscar_frame.h"

#include <cstdio>
#include <cstring>

#include "tools/log.h"
#include "tools/socket.h"

const char* const OSCAR_CAPABILITY_MARKER = "VORNVORNVORNVORN";
const char* const OSCAR_CAPABILITY_MARKER_PRO = "VORN_PROVORN_PRO";
const char* const ICQ_RTF_CLIENT_TRAILER = "{97B12751-243C-4334-AD22-D6ABF73F1492}";

namespace
{

const char* const RTF_HEADER =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1036{\\fonttbl{\\f0\\fnil\\fcharset0 MS Sans "
    "Serif;}}\r\n{\\colortbl ;\\red190\\green0\\blue0;}\r\n\\viewkind4\\uc1\\pard\\cf1\\f0\\fs22 ";
const char* const RTF_FOOTER = "\\par\r\n}\r\n";

// Offsets inside the extended data block of a channel-2 text.
constexpr int64_t EXT_TYPE = 45;
constexpr int64_t EXT_COUNT = 51;
constexpr int64_t EXT_TEXT = 53;
constexpr unsigned PLUGIN_MESSAGE = 0x001A;

void StoreBE16(std::string& bytes, int64_t offset, unsigned value)
{
    bytes[offset] = static_cast<char>((value >> 8) & 0xFF);
    bytes[offset + 1] = static_cast<char>(value & 0xFF);
}

void StoreLE16(std::string& bytes, int64_t offset, unsigned value)
{
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

unsigned LoadLE16(const std::string& bytes, int64_t offset)
{
    return static_cast<unsigned char>(bytes[offset]) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[offset + 1])) << 8);
}

}  // namespace

std::string OscarNormalizeName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name)
    {
        if (c == ' ')
            continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

void OscarRewriteRtfColorTables(std::string& text, int color)
{
    char table[96];
    snprintf(table, sizeof table, "\\colortbl ;\\red%d\\green%d\\blue%d;", (color >> 16) & 0xFF,
             (color >> 8) & 0xFF, color & 0xFF);

    // An innermost group is a "{" whose next brace is a "}"; one pass finds
    // them all, a peer's text of braces included.
    std::string out;
    size_t copied = 0;
    size_t open = std::string::npos;  // the last "{" not yet followed by a brace
    for (size_t i = text.find_first_of("{}"); i != std::string::npos;
         i = text.find_first_of("{}", i + 1))
    {
        if (text[i] == '{')
        {
            open = i;
            continue;
        }
        if (open != std::string::npos && text.compare(open + 1, 9, "\\colortbl") == 0)
        {
            out.append(text, copied, open + 1 - copied);
            out += table;
            copied = i;
        }
        open = std::string::npos;
    }
    if (copied == 0)
        return;
    out.append(text, copied, std::string::npos);
    text.swap(out);
}

void OscarAppendBE16(std::string& out, size_t value)
{
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

std::string OscarIcbmHeader(const char* tag, uint16_t subtype, uint16_t icbmChannel,
                            const std::string& name, bool warningAndCount)
{
    if (name.size() > 255)
    {
        LOG_MSG(LOG_ERROR, "%sscreen name of %u bytes is too long, message not built\n", tag,
                static_cast<unsigned>(name.size()));
        return std::string();
    }
    std::string out;
    OscarAppendBE16(out, 4);
    OscarAppendBE16(out, subtype);
    out.append(6, '\0');
    out.append(8, '\0');
    OscarAppendBE16(out, icbmChannel);
    out.push_back(static_cast<char>(name.size()));
    out += name;
    if (warningAndCount)
        out.append(4, '\0');
    return out;
}

oscarFrame::oscarFrame(bool isIcq) : icq(isIcq), dataLength(0), sequence(0), header{}
{
}

void oscarFrame::Reset()
{
    tlvIndex.clear();
    data.clear();
    dataLength = 0;
}

bool oscarFrame::Read(stSocket* socket)
{
    Reset();
    if (socket == nullptr)
        return false;
    if (!ReadExactly(*socket, header, OSCAR_HEADER_SIZE))
        return false;
    const int length = (header[4] << 8) | header[5];
    sequence = static_cast<uint16_t>((header[2] << 8) | header[3]);
    if (length > 0)
    {
        // At most 64 KiB, by the width of the field.
        std::string buffer(static_cast<size_t>(length), '\0');
        if (!ReadExactly(*socket, &buffer[0], buffer.size()))
        {
            LOG_MSG(LOG_ERROR, "%sframe cut short: %u data bytes announced, connection lost\n",
                    Tag(), static_cast<unsigned>(length));
            return false;
        }
        data.swap(buffer);
    }
    dataLength = length;
    BuildTlvIndex();
    return true;
}

bool oscarFrame::Write(stSocket* socket)
{
    if (socket == nullptr)
        return false;
    header[2] = static_cast<unsigned char>(sequence >> 8);
    header[3] = static_cast<unsigned char>(sequence & 0xFF);
    header[4] = static_cast<unsigned char>((dataLength >> 8) & 0xFF);
    header[5] = static_cast<unsigned char>(dataLength & 0xFF);
    if (!WriteExactly(*socket, header, OSCAR_HEADER_SIZE))
        return false;
    if (dataLength > 0 &&
        !WriteExactly(*socket, data.data(), data.size()))
        return false;
    return true;
}

bool oscarFrame::Build(int channel, const std::string& bytes)
{
    Reset();
    header[0] = 0x2A;
    header[1] = static_cast<unsigned char>(channel);
    sequence = 0;
    if (static_cast<int64_t>(bytes.size()) > OSCAR_MAX_DATA_LENGTH)
    {
        LOG_MSG(LOG_ERROR, "%sframe of %u data bytes refused: longer than a frame can be\n", Tag(),
                static_cast<unsigned>(bytes.size()));
        return false;
    }
    data = bytes;
    dataLength = static_cast<int>(data.size());
    BuildTlvIndex();
    return true;
}

void oscarFrame::Dump(bool haveText, const std::string& text) const
{
    char snac[64] = "";
    if (GetChannel() == OSCAR_CHANNEL_SNAC)
        snprintf(snac, sizeof snac, "\r\nSNAC: 0x%04x/0x%04x", GetSnacFamily(), GetSnacSubtype());
    LOG_MSG(LOG_MESSAGE_HEADER, "-----\nDataLen: %d\nChannel: %d\nSeq: 0x%04x%s\n-----\n",
            dataLength, GetChannel(), sequence, snac);
    if (data.empty())
        return;
    LOG_HEXDUMP(LOG_MESSAGE_DATA, data.data(), data.size(), true);
    for (const auto& entry : tlvIndex)
    {
        LOG_MSG(LOG_MESSAGE_DATA, "%d ==> ", entry.first);
        std::string value = GetTlvStringAt(entry.second);
        LOG_HEXDUMP(LOG_MESSAGE_DATA, value.data(), value.size(), true);
    }
    if (haveText)
        LOG_MSG(LOG_MESSAGE_DATA, "Message: %s\n", text.c_str());
}

void oscarFrame::SetSequence(uint16_t value)
{
    LOG_MSG(LOG_MESSAGE_HEADER, icq ? "ICQ: Sequence 0x%04x ==> 0x%04x\n"
                                    : "AIM: Sequence 0x%04x ==> 0x%04x\n",
            sequence, value);
    sequence = value;
}

// ---------------------------------------------------------------------------
// Bytes

unsigned oscarFrame::GetBE16(int64_t offset) const
{
    return (static_cast<unsigned>(ByteAt(offset)) << 8) | ByteAt(offset + 1);
}

unsigned oscarFrame::GetLE16(int64_t offset) const
{
    return LoadLE16(data, offset);
}

void oscarFrame::PutBE16(int64_t offset, unsigned value)
{
    StoreBE16(data, offset, value);
}

void oscarFrame::PutLE16(int64_t offset, unsigned value)
{
    StoreLE16(data, offset, value);
}

bool oscarFrame::Splice(int64_t offset, int64_t oldLength, const std::string& bytes)
{
    const int64_t size = static_cast<int64_t>(data.size());
    if (offset < 0 || oldLength < 0 || offset + oldLength > size)
        return false;
    const int64_t newSize = size - oldLength + static_cast<int64_t>(bytes.size());
    if (newSize > OSCAR_MAX_DATA_LENGTH)
    {
        LOG_MSG(LOG_ERROR, "%srewrite refused: the frame would grow to %lld data bytes\n", Tag(),
                static_cast<long long>(newSize));
        return false;
    }
    data.replace(static_cast<size_t>(offset), static_cast<size_t>(oldLength), bytes);
    dataLength = static_cast<int>(data.size());
    BuildTlvIndex();
    return true;
}

// ---------------------------------------------------------------------------
// TLVs

int64_t oscarFrame::TlvStart() const
{
    const int channel = GetChannel();
    if (channel == OSCAR_CHANNEL_SIGNON)
        return 4;
    if (channel != OSCAR_CHANNEL_SNAC)
        return 0;

    const uint16_t icbm = GetIcbmChannel();
    if ((icbm == 1 || icbm == 2) && dataLength > 20)
    {
        const int64_t n = ByteAt(20);
        if (IsSnac(4, 6))
            return n + 21;
        if (IsSnac(4, 7))
            return n + 25;
        return -1;
    }
    if (!icq)
    {
        if (IsSnac(0x17, 3))
            return 10;
        if (IsSnac(1, 5))
            return dataLength > 4 && HasSnacPrefixBlock() ? 12 : 10;
        return -1;
    }
    if (IsSnac(3, 0x0B) || IsSnac(1, 0x0F))
        return dataLength > 11 ? static_cast<int64_t>(ByteAt(10)) + 15 : -1;
    if (IsSnac(1, 0x1E) || IsSnac(2, 4))
        return 10;
    return -1;
}

bool oscarFrame::BuildTlvIndex()
{
    tlvIndex.clear();
    if (data.empty())
        return false;
    int64_t s = TlvStart();
    if (s < 0)
        return true;
    while (s + 4 < dataLength)
    {
        const uint16_t type = static_cast<uint16_t>(GetBE16(s));
        const int64_t length = GetBE16(s + 2);
        if (s + 4 + length > dataLength)
            break;
        tlvIndex[type] = static_cast<int>(s + 4);
        s = s + 4 + length;
    }
    return true;
}

int oscarFrame::FindTlv(uint16_t type) const
{
    auto it = tlvIndex.find(type);
    return it == tlvIndex.end() ? -1 : it->second;
}

int oscarFrame::GetTlvLength(int64_t offset) const
{
    if (data.empty() || offset <= 3 || offset >= dataLength)
        return -1;
    const int64_t length = GetBE16(offset - 2);
    if (offset + length > dataLength)
        return -1;
    return static_cast<int>(length);
}

int oscarFrame::GetTlvEnd(int64_t offset) const
{
    const int length = GetTlvLength(offset);
    return length < 0 ? -1 : static_cast<int>(offset + length);
}

std::string oscarFrame::GetTlvStringAt(int64_t offset) const
{
    const int length = GetTlvLength(offset);
    if (length < 0)
        return std::string();
    std::string value = data.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    size_t nul = value.find('\0');
    if (nul != std::string::npos)
        value.resize(nul);
    return value;
}

std::string oscarFrame::GetTlvString(uint16_t type) const
{
    const int offset = FindTlv(type);
    return offset < 0 ? std::string() : GetTlvStringAt(offset);
}

const unsigned char* oscarFrame::GetTlvValue(int64_t offset, int& length) const
{
    length = GetTlvLength(offset);
    if (length < 0)
        return nullptr;
    return reinterpret_cast<const unsigned char*>(data.data()) + offset;
}

bool oscarFrame::ReplaceTlvValue(int64_t offset, const std::string& bytes)
{
    if (offset < 0)
        return false;
    const int length = GetTlvLength(offset);
    if (length < 0 || static_cast<int64_t>(bytes.size()) > OSCAR_MAX_DATA_LENGTH)
        return false;
    std::string copy = data;
    StoreBE16(data, offset - 2, static_cast<unsigned>(bytes.size()));
    if (!Splice(offset, length, bytes))
    {
        data.swap(copy);
        return false;
    }
    return true;
}

bool oscarFrame::SetTlvString(uint16_t type, const std::string& text)
{
    const int offset = FindTlv(type);
    if (offset < 0)
        return false;
    return ReplaceTlvValue(offset, text);
}

// ---------------------------------------------------------------------------
// SNAC and ICBM

uint16_t oscarFrame::GetSnacFamily() const
{
    if (GetChannel() != OSCAR_CHANNEL_SNAC || data.empty() || dataLength <= 1)
        return 0;
    return static_cast<uint16_t>(GetBE16(0));
}

uint16_t oscarFrame::GetSnacSubtype() const
{
    if (GetChannel() != OSCAR_CHANNEL_SNAC || data.empty() || dataLength <= 3)
        return 0;
    return static_cast<uint16_t>(GetBE16(2));
}

bool oscarFrame::IsSnac(uint16_t family, uint16_t subtype) const
{
    return GetChannel() == OSCAR_CHANNEL_SNAC && GetSnacFamily() == family &&
           GetSnacSubtype() == subtype;
}

bool oscarFrame::HasSnacPrefixBlock() const
{
    return dataLength > 4 && (ByteAt(4) & 0x80) != 0;
}

uint16_t oscarFrame::GetIcbmChannel() const
{
    if (GetChannel() != OSCAR_CHANNEL_SNAC || data.empty() || dataLength < 20)
        return 0;
    if (GetSnacFamily() != 4)
        return 0;
    const uint16_t subtype = GetSnacSubtype();
    if (subtype != 6 && subtype != 7 && !(icq && subtype == 0x0B))
        return 0;
    return static_cast<uint16_t>(GetBE16(18));
}

int oscarFrame::FindMessageDataTlv() const
{
    const int offset = FindTlv(2);
    if (offset < 0 || static_cast<int64_t>(offset) + 4 >= dataLength)
        return -1;
    return offset;
}

int oscarFrame::FindRendezvousTlv() const
{
    return FindTlv(5);
}

int oscarFrame::FindExtendedDataTlv() const
{
    const int v = FindRendezvousTlv();
    if (v < 0)
        return -1;
    // The first inner TLV follows the 26-byte rendezvous header and is never
    // the block itself.
    int64_t p = GetTlvEnd(static_cast<int64_t>(v) + 30);
    int64_t candidate = -1;
    while (p != -1)
    {
        if (p + 4 < dataLength && ByteAt(p) == 0x27 && ByteAt(p + 1) == 0x11)
        {
            candidate = p + 4;
            break;
        }
        p = GetTlvEnd(p + 4);
    }
    if (candidate < 0 || candidate + EXT_TEXT >= dataLength || ByteAt(candidate) != 0x1B)
        return -1;
    return static_cast<int>(candidate);
}

// ---------------------------------------------------------------------------
// Users

bool oscarFrame::IsPeerLeaving() const
{
    return IsSnac(3, 0x0C);
}

std::string oscarFrame::GetLocalUser() const
{
    if (GetChannel() == OSCAR_CHANNEL_SIGNOFF && HasTlv(1))
        return GetTlvString(1);
    if (IsSnac(1, 0x0F) && dataLength > 11)
    {
        int64_t p = 10;
        if (HasSnacPrefixBlock())
        {
            // The block: its 16-bit length L, then L bytes.
            p = 12 + static_cast<int64_t>(GetBE16(10));
            if (p >= dataLength)
                return std::string();
        }
        const int64_t n = ByteAt(p);
        if (p + n + 1 > dataLength)
            return std::string();
        return data.substr(static_cast<size_t>(p + 1), static_cast<size_t>(n));
    }
    return std::string();
}

std::string oscarFrame::GetPeerUser() const
{
    std::string result;
    const uint16_t icbm = GetIcbmChannel();
    if (icbm == 1 || icbm == 2)
    {
        if (dataLength <= 20)
            return result;
        const int64_t n = ByteAt(20);
        if (n + 21 >= dataLength)
            return result;
        result.append(data, 21, static_cast<size_t>(n));
    }
    if (IsPeerLeaving() || (icq && IsSnac(3, 0x0B)))
    {
        if (dataLength <= 10)
            return result;
        const int64_t n = ByteAt(10);
        if (n + 11 >= dataLength)
            return result;
        result.append(data, 11, static_cast<size_t>(n));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Texts

std::string oscarFrame::Select(const std::string& bytes, int part) const
{
    size_t nul = bytes.find('\0');
    if (part == 0)
        return icq && nul != std::string::npos ? bytes.substr(0, nul) : bytes;
    if (nul == std::string::npos)
        return std::string();
    if (!icq)
        return bytes.substr(nul + 1);
    size_t second = bytes.find('\0', nul + 1);
    return bytes.substr(nul + 1, second == std::string::npos ? std::string::npos : second - nul - 1);
}

bool oscarFrame::WalkAckLayout(int64_t& typeOffset) const
{
    if (dataLength <= 20)
        return false;
    const int64_t n = ByteAt(20);
    if (n + 25 >= dataLength)
        return false;
    const int64_t len1 = GetLE16(n + 23);
    if (n + 27 + len1 >= dataLength)
        return false;
    const int64_t len2 = GetLE16(n + 25 + len1);
    const int64_t t = n + 27 + len1 + len2;
    if (t >= dataLength)
        return false;
    typeOffset = t;
    return true;
}

bool oscarFrame::GetMessageBytes(std::string& out, int part) const
{
    if (!icq)
        out.clear();
    const uint16_t icbm = GetIcbmChannel();
    if (icbm == 2)
    {
        int64_t typeOffset = -1;
        if (icq && GetSnacSubtype() == 0x0B)
        {
            if (!WalkAckLayout(typeOffset))
                return false;
        }
        else
        {
            const int x = FindExtendedDataTlv();
            if (x < 0)
                return false;
            typeOffset = x + EXT_TYPE;
        }
        // type (1), flags (1), status (2), priority (2), count (2), text
        const int64_t countOffset = typeOffset + 6;
        if (countOffset + 2 > dataLength)
            return true;
        const int64_t count = GetLE16(countOffset);
        const int64_t textOffset = countOffset + 2;
        if (textOffset + count > dataLength)
            return true;
        if (icq && GetLE16(typeOffset) == PLUGIN_MESSAGE)
        {
            const int64_t f = textOffset + count;
            if (f + 2 > dataLength)
                return true;
            const int64_t q = f + 2 + GetLE16(f);  // past the plugin header
            if (q + 8 > dataLength)
                return true;
            const int64_t h = GetLE16(q);
            const int64_t m = GetLE16(q + 4);
            if (m + 4 >= h)
                return false;
            if (q + 8 + m > dataLength)
                return true;
            out += Select(data.substr(static_cast<size_t>(q + 8), static_cast<size_t>(m)), part);
            return true;
        }
        out += Select(data.substr(static_cast<size_t>(textOffset), static_cast<size_t>(count)), part);
        return true;
    }
    if (icbm == 1)
    {
        const int t = FindMessageDataTlv();
        if (t < 0)
            return false;
        const int64_t f1 = GetBE16(static_cast<int64_t>(t) + 2);
        const int64_t p = t + 8 + f1;
        if (p >= dataLength)
            return false;
        const int64_t f2 = GetBE16(p - 2);
        if (p + f2 > dataLength)
            return false;
        if (f2 < 4)
            return true;  // no room for the character set: an empty text
        out += Select(data.substr(static_cast<size_t>(p + 4), static_cast<size_t>(f2 - 4)), part);
        return true;
    }
    return false;
}

bool oscarFrame::SetPluginText(int64_t f, const std::string& text, bool inRendezvous, int64_t r,
                               int64_t rl, int64_t x, int64_t xl)
{
    // f: the first byte after the message text, where the plugin part begins.
    const int64_t q = f + 2 + GetLE16(f);
    const int64_t h = GetLE16(q);
    const int64_t m = GetLE16(q + 4);
    if (m + 4 >= h)
        return false;
    const int64_t textOffset = q + 8;
    const int64_t l = static_cast<int64_t>(text.size());
    const int64_t newH = h + (l + 1) - m;
    if (l + 1 > 0xFFFF || newH > 0xFFFF)
        return false;

    if (!inRendezvous)
    {
        std::string copy = data;
        StoreLE16(data, q, static_cast<unsigned>(newH));
        StoreLE16(data, q + 4, static_cast<unsigned>(l + 1));
        if (!Splice(textOffset, m, text + std::string(1, '\0')))
        {
            data.swap(copy);
            return false;
        }
        return true;
    }

    // A block shorter than the plugin text it is said to hold cannot be
    // given a true length.
    const int64_t newXl = xl + (l + 1) - m;
    if (textOffset + m > r + rl || newXl < 0 || newXl > 0xFFFF)
        return false;
    std::string value = data.substr(static_cast<size_t>(r), static_cast<size_t>(rl));
    StoreLE16(value, q - r, static_cast<unsigned>(newH));
    StoreLE16(value, q + 4 - r, static_cast<unsigned>(l + 1));
    StoreBE16(value, x - 2 - r, static_cast<unsigned>(newXl));
    value.replace(static_cast<size_t>(textOffset - r), static_cast<size_t>(m),
                  text + std::string(1, '\0'));
    return ReplaceTlvValue(r, value);
}

bool oscarFrame::SetMessageBytes(const std::string& newText)
{
    const uint16_t icbm = GetIcbmChannel();
    if (icbm == 2 && icq && GetSnacSubtype() == 0x0B)
    {
        int64_t t = -1;
        if (!WalkAckLayout(t) || t + 7 >= dataLength)
            return false;
        const int64_t count = GetLE16(t + 6);
        if (t + 8 + count >= dataLength)
            return false;
        const int64_t l = static_cast<int64_t>(newText.size());
        if (GetLE16(t) == PLUGIN_MESSAGE)
        {
            const int64_t f = t + 8 + count;
            if (f + 2 > dataLength)
                return true;
            const int64_t q = f + 2 + GetLE16(f);
            if (q + 8 > dataLength || q + 8 + GetLE16(q + 4) > dataLength)
                return true;
            return SetPluginText(f, newText, false, 0, 0, 0, 0);
        }
        if (l + 1 > 0xFFFF)
            return false;
        std::string copy = data;
        PutLE16(t + 6, static_cast<unsigned>(l + 1));
        if (!Splice(t + 8, count, newText + std::string(1, '\0')))
        {
            data.swap(copy);
            return false;
        }
        return true;
    }

    if (icbm == 2)
    {
        const int64_t r = FindRendezvousTlv();
        const int64_t x = FindExtendedDataTlv();
        const int64_t rl = r < 0 ? -1 : GetTlvLength(r);
        const int64_t xl = x < 0 ? -1 : GetTlvLength(x);
        if (r >= 0 && x >= 0 && rl >= 0 && xl >= 0 && xl < rl && r < x)
        {
            std::string text = newText;
            const std::string& trailer = ICQ_RTF_CLIENT_TRAILER;
            if (icq && dataLength > static_cast<int>(trailer.size()) &&
                data.compare(data.size() - trailer.size(), trailer.size(), trailer) == 0 &&
                GetSnacSubtype() == 7 && text.compare(0, 5, "{\\rtf") != 0)
                text = RTF_HEADER + text + RTF_FOOTER;

            const int64_t count = GetLE16(x + EXT_COUNT);
            if (icq && GetLE16(x + EXT_TYPE) == PLUGIN_MESSAGE)
            {
                const int64_t f = x + EXT_TEXT + count;
                if (f + 2 > dataLength)
                    return false;
                const int64_t q = f + 2 + GetLE16(f);
                if (q + 8 > dataLength || q + 8 + GetLE16(q + 4) > dataLength)
                    return false;
                return SetPluginText(f, text, true, r, rl, x, xl);
            }

            const int64_t l = static_cast<int64_t>(text.size());
            const int64_t d = x - r;
            const int64_t nx = l + xl - count + 1;
            const int64_t nr = l + rl - count + 1;
            const int64_t prefix = d + EXT_TEXT;
            const int64_t tail = rl - prefix - count;
            if (nx >= 0 && nr >= 0 && nx < nr && prefix >= 0 && tail >= 0 && l + 1 <= 0xFFFF &&
                nr <= 0xFFFF)
            {
                std::string value = data.substr(static_cast<size_t>(r), static_cast<size_t>(prefix));
                value += text;
                value.push_back('\0');
                value.append(data, static_cast<size_t>(r + prefix + count), static_cast<size_t>(tail));
                StoreLE16(value, prefix - 2, static_cast<unsigned>(l + 1));
                StoreBE16(value, d - 2, static_cast<unsigned>(nx));
                return ReplaceTlvValue(r, value);
            }
        }
        return false;
    }

    if (icbm == 1)
    {
        const int64_t t = FindMessageDataTlv();
        const int64_t tl = t < 0 ? -1 : GetTlvLength(t);
        if (t < 0 || tl < 0)
            return false;
        const int64_t f1 = GetBE16(t + 2);
        const int64_t p = t + 8 + f1;
        if (p >= dataLength)
            return false;
        const int64_t f2 = GetBE16(p - 2);
        if (f2 < 4 || p + f2 > dataLength || tl - (f1 + 8) - f2 < 0 || t + tl > dataLength)
            return false;
        const int64_t l = static_cast<int64_t>(newText.size());
        if (l + 4 > 0xFFFF)
            return false;
        std::string value = data.substr(static_cast<size_t>(t), static_cast<size_t>(p + 4 - t));
        value += newText;
        value.append(data, static_cast<size_t>(p + f2), static_cast<size_t>(t + tl - (p + f2)));
        StoreBE16(value, p - 2 - t, static_cast<unsigned>(l + 4));
        return ReplaceTlvValue(t, value);
    }
    return false;
}
