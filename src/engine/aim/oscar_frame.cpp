/*
 * Reads, writes, builds and edits OSCAR FLAP frames: the header carries channel, sequence and data
 * length, and the data are kept with a map from TLV type to value offset. Build, Splice,
 * ReplaceTlvValue and RewriteAreas reset dataLength from the new data and rebuild the TLV index,
 * so offsets taken before them are stale afterwards. Text handling finds each text area of an ICBM
 * frame together with the length fields that count it, reads it as UTF-8, and rewrites chosen
 * areas while adjusting those fields together. A Read or Build must come before any query.
 */
#include "engine/aim/oscar_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/log.h"
#include "tools/socket.h"
#include "tools/text.h"

const char* const OSCAR_CAPABILITY_MARKER = "VORNVORNVORNVORN";
const char* const OSCAR_CAPABILITY_MARKER_PRO = "VORN_PROVORN_PRO";
// Compared with the last bytes of an ICQ subtype-7 frame in LocateRendezvousAreas to set
// rtfClient.
const char* const ICQ_RTF_CLIENT_TRAILER = "{97B12751-243C-4334-AD22-D6ABF73F1492}";

namespace
{

// RewriteAreas wraps a plain replacement between RTF_HEADER and RTF_FOOTER for an area marked
// rtfClient.
const char* const RTF_HEADER =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1036{\\fonttbl{\\f0\\fnil\\fcharset0 MS Sans "
    "Serif;}}\r\n{\\colortbl ;\\red190\\green0\\blue0;}\r\n\\viewkind4\\uc1\\pard\\cf1\\f0\\fs22 ";
const char* const RTF_FOOTER = "\\par\r\n}\r\n";

// Offsets inside the extended data block of a channel-2 text.
constexpr int64_t EXT_TYPE = 45;
// EXT_TYPE is read little-endian and compared with PLUGIN_MESSAGE, EXT_COUNT is the little-endian
// text count and EXT_TEXT where the text starts; FindExtendedData rejects a block that does not
// reach past EXT_TEXT.
constexpr int64_t EXT_COUNT = 51;
constexpr int64_t EXT_TEXT = 53;
constexpr unsigned PLUGIN_MESSAGE = 0x001A;
// The character set of a channel-1 text in UTF-16BE.
constexpr unsigned CHARSET_UTF16 = 2;

// No bounds check: the caller must make sure offset + 1 lies inside bytes.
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

// Low byte first; each byte is widened as unsigned char so a byte of 0x80 or more does not
// sign-extend.
unsigned LoadLE16(const std::string& bytes, int64_t offset)
{
    return static_cast<unsigned char>(bytes[offset]) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[offset + 1])) << 8);
}

}  // namespace

// Only ASCII A to Z are lowered; other bytes, multibyte UTF-8 included, pass unchanged, so "Bob
// Smith" becomes "bob smith".
std::string OscarLowerName(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lowers and drops every space, so "Bob Smith" and "bobsmith" compare equal.
std::string OscarNormalizeName(const std::string& name)
{
    std::string out = OscarLowerName(name);
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    return out;
}

// Replaces the body of every innermost group that starts with \colortbl by a one-entry table of
// color's RGB bytes; 0x102030 gives \red16\green32\blue48.
void OscarRewriteRtfColorTables(std::string& text, int color)
{
    char table[96];
    snprintf(table, sizeof table, "\\colortbl ;\\red%d\\green%d\\blue%d;", (color >> 16) & 0xFF,
             (color >> 8) & 0xFF, color & 0xFF);

    // An innermost group is a "{" whose next brace is a "}"; one pass finds
    // them all, a peer's text of braces included.
    std::string out;
    // copied is how much of text is already in out; it stays 0 when nothing matched.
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
        // Example: in "{x{\colortbl ;\red0;}y}" the inner group matches, out takes "{x{" plus the
        // new table, and copying resumes at the closing brace, so the braces stay in place.
        // compare returns nonzero when fewer than nine bytes follow.
        if (open != std::string::npos && text.compare(open + 1, 9, "\\colortbl") == 0)
        {
            out.append(text, copied, open + 1 - copied);
            out += table;
            copied = i;
        }
        // A closing brace ends the candidate, so an outer group is never taken for an innermost
        // one.
        open = std::string::npos;
    }
    // Nothing matched: text is left as it was, without copying.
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

// Builds SNAC family 4 with the given subtype: six zero bytes, eight zero bytes, the ICBM channel
// at offset 18 and the one-byte name length at 20, the offsets GetIcbmChannel, TlvStart and
// GetPeerUser read. The optional four zero bytes match the four TlvStart skips for subtype 7.
std::string OscarIcbmHeader(const char* tag, uint16_t subtype, uint16_t icbmChannel,
                            const std::string& name, bool warningAndCount)
{
    // The name length is stored in one byte, so a longer name yields an empty string the caller
    // must check.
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

oscarFrame::oscarFrame(bool isIcq)
    : icq(isIcq), sealing(false), refusedRewrites(0), dataLength(0), sequence(0), header{}
{
}

void oscarFrame::Reset()
{
    tlvIndex.clear();
    data.clear();
    dataLength = 0;
}

// Reset runs first so that a failed read leaves no data or TLVs of the previous frame, though the
// header keeps whatever was read. Bytes 2 and 3 give the sequence and 4 and 5 the data length,
// both big-endian.
bool oscarFrame::Read(stSocket* socket)
{
    Reset();
    if (socket == nullptr)
        return false;
    if (!ReadExactly(*socket, header, OSCAR_HEADER_SIZE))
        return false;
    const int length = (header[4] << 8) | header[5];
    sequence = static_cast<uint16_t>((header[2] << 8) | header[3]);
    // A zero length leaves data empty, and BuildTlvIndex then indexes nothing.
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
    // dataLength is set only once the whole body has arrived.
    dataLength = length;
    BuildTlvIndex();
    return true;
}

// sequence and dataLength overwrite header bytes 2 to 5 just before sending, so SetSequence and
// every rewrite reach the wire; bytes 0 and 1 go out as read or built.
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

// Reset comes first, so a refused Build leaves an empty frame whose header already names the new
// channel; sequence stays 0 until SetSequence changes it.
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

// The SNAC line appears only on the SNAC channel; each indexed TLV is dumped after the whole data,
// and the text only when haveText is set.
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

// Logs the old and new number before changing it; the new value goes out with the next Write.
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

// Replaces oldLength bytes at offset by bytes. Out-of-range spans and results over
// OSCAR_MAX_DATA_LENGTH are refused with data untouched. On success only the frame's length
// changes, not any length field inside the data, and the index is rebuilt.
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
    // Returns the offset of the first TLV, or -1 for a layout not listed here, which gets no
    // index. For ICBM channels 1 and 2, byte 20 is the name length n: subtype 6 starts right after
    // the name at n + 21 and subtype 7 four bytes later, so n = 5 gives 26 or 30. An ICQ 4/0x0B
    // frame passes the channel test but neither subtype, so it gets -1 and WalkAckLayout walks its
    // fields instead.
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
        // Past the 10-byte SNAC header, plus 2 more when the high bit of byte 4 is set.
        if (IsSnac(1, 5))
            return dataLength > 4 && HasSnacPrefixBlock() ? 12 : 10;
        return -1;
    }
    // Byte 10 holds a name length n; the TLVs start after the name and four more bytes, at n + 15,
    // so n = 8 gives 23.
    if (IsSnac(3, 0x0B) || IsSnac(1, 0x0F))
        return dataLength > 11 ? static_cast<int64_t>(ByteAt(10)) + 15 : -1;
    if (IsSnac(1, 0x1E) || IsSnac(2, 4) || IsSnac(0x17, 3))
        return 10;
    return -1;
}

// Walks type, length, value records from TlvStart, storing where each value begins; a later TLV of
// the same type replaces an earlier one. Example: at s = 10 a type 1 of length 3 is stored as 14
// and the walk goes on at 17. The walk stops at the first TLV that runs past the data, and a
// header ending exactly at the end is not indexed. Returns false only for empty data; -1 from
// TlvStart leaves the index empty.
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

// offset is a value start as stored in the index, and the length comes from the two bytes before
// it. Offsets up to 3 cannot have a four-byte header in front. A value starting at or past the
// end, a zero-length last TLV included, gives -1.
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

// The value is cut at its first NUL.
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

// The pointer points into data and holds only until the next change to the frame.
const unsigned char* oscarFrame::GetTlvValue(int64_t offset, int& length) const
{
    length = GetTlvLength(offset);
    if (length < 0)
        return nullptr;
    return reinterpret_cast<const unsigned char*>(data.data()) + offset;
}

// Writes the new length into the TLV's own length field, then splices the value; enclosing length
// fields are not adjusted. The copy restores data when Splice refuses, because the length field
// has already been changed by then.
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
    // Zero also stands for other channels and for data too short for the field.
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

// Tests the high bit of byte 4; when it is set, TlvStart and GetLocalUser skip a block after the
// 10-byte SNAC header.
bool oscarFrame::HasSnacPrefixBlock() const
{
    return dataLength > 4 && (ByteAt(4) & 0x80) != 0;
}

// Nonzero only for family 4 subtypes 6 and 7, plus 0x0B on ICQ frames, with at least 20 data
// bytes; the channel is bytes 18 and 19.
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

// Indexed TLV 2 counts only when at least five bytes remain from its value start.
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
    return v < 0 ? -1 : static_cast<int>(FindExtendedData(v, dataLength));
}

// v is the value start of a rendezvous TLV and limit the end no inner TLV may pass. v + 30 is past
// the 26-byte header and the first inner TLV's own 4-byte header, so v = 40 starts at 70. Each
// step moves from one TLV's end to the next value. The first inner TLV whose type bytes match is
// taken; it must reach past EXT_TEXT and start with the expected byte, or -1 is returned.
int64_t oscarFrame::FindExtendedData(int64_t v, int64_t limit) const
{
    // The inner TLVs, none of them reaching past limit.
    auto tlvEnd = [&](int64_t offset) -> int64_t {
        const int64_t end = GetTlvEnd(offset);
        return end > limit ? -1 : end;
    };
    // The first inner TLV follows the 26-byte rendezvous header and is never
    // the block itself.
    int64_t p = tlvEnd(v + 30);
    int64_t candidate = -1;
    while (p != -1)
    {
        if (p + 4 < limit && ByteAt(p) == 0x27 && ByteAt(p + 1) == 0x11)
        {
            candidate = p + 4;
            break;
        }
        p = tlvEnd(p + 4);
    }
    if (candidate < 0 || candidate + EXT_TEXT >= limit || ByteAt(candidate) != 0x1B)
        return -1;
    return candidate;
}

// ---------------------------------------------------------------------------
// Users

bool oscarFrame::IsLoginRedirect() const
{
    // Needs all of TLVs 1, 5 and 6, on a 0x17/3 SNAC or a sign-off frame.
    return (IsSnac(0x17, 3) || GetChannel() == OSCAR_CHANNEL_SIGNOFF) && HasTlv(1) && HasTlv(5) &&
           HasTlv(6);
}

// Builds SNAC 4/1 with zero flags, the source's request-id bytes 6 to 9 and
// OSCAR_ERROR_REQUEST_DENIED. Reset comes first, so a refused source leaves an empty frame; the
// result's sequence is 0 until SetSequence.
bool oscarFrame::BuildIcbmRefusal(const oscarFrame& source)
{
    Reset();
    if (!source.IsSnac(4, 6) || source.GetDataLength() < 10)
        return false;
    std::string out;
    OscarAppendBE16(out, 4);
    OscarAppendBE16(out, 1);
    OscarAppendBE16(out, 0);
    out.append(source.GetData(), 6, 4);  // the request id
    OscarAppendBE16(out, OSCAR_ERROR_REQUEST_DENIED);
    return Build(OSCAR_CHANNEL_SNAC, out);
}

bool oscarFrame::IsPeerLeaving() const
{
    return IsSnac(3, 0x0C);
}

std::string oscarFrame::GetLocalUser() const
{
    // The login reply names the account in TLV 1, in either form; the SNAC
    // form only when the login succeeded, since an error reply names an
    // account that did not sign on.
    if ((GetChannel() == OSCAR_CHANNEL_SIGNOFF && HasTlv(1)) ||
        (IsSnac(0x17, 3) && IsLoginRedirect()))
        return OscarLowerName(GetTlvString(1));
    // Byte 10 holds the name length, or the byte after the prefix block does: with a block length
    // of 6 the name length sits at 18 and the name starts at 19. The name is lowered but keeps its
    // spaces.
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
        return OscarLowerName(data.substr(static_cast<size_t>(p + 1), static_cast<size_t>(n)));
    }
    return std::string();
}

// The name follows the ICBM header at byte 20 or, for 3/0x0C and ICQ 3/0x0B, byte 10; each check
// requires at least one byte after the name. The result is lowered, not normalized.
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
    return OscarLowerName(result);
}

// ---------------------------------------------------------------------------
// Texts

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

// Records a 16-bit field whose value counts the area's bytes, with its byte order, so RewriteAreas
// moves it by the change in the text's length.
void oscarFrame::TextArea::Counts(int64_t offset, bool bigEndian)
{
    counters[counterCount++] = Counter{offset, bigEndian};
}

// The little-endian word at f is a length to skip, ending at q; the word at q is a header length h
// and the one at q + 4 the text length m, and m + 4 must stay below h. Example: f = 100 holding 10
// gives q = 112; h = 20 and m = 12 put the text at 120 for 12 bytes. Both words at q and q + 4
// count the text.
oscarTextState oscarFrame::LocatePluginText(TextArea& area, int64_t f, int64_t end) const
{
    // f: the first byte after the message text, where the plugin part begins.
    if (f + 2 > end)
        return area.Unreadable("the plugin header runs past its block");
    const int64_t q = f + 2 + GetLE16(f);
    if (q + 8 > end)
        return area.Unreadable("the plugin lengths run past their block");
    const int64_t h = GetLE16(q);
    const int64_t m = GetLE16(q + 4);
    if (m + 4 >= h)
        return area.Unreadable("the plugin lengths contradict each other");
    if (q + 8 + m > end)
        return area.Unreadable("the plugin text runs past its block");
    area.Counts(q, false);
    area.Counts(q + 4, false);
    return TakeText(area, q + 8, m, true, false);
}

// For a counted text the length includes a trailing NUL. The NUL is dropped from text but kept in
// length, since RewriteAreas adds one back. A two-byte text is decoded into UTF-8 while length
// stays its raw byte count. Offset and length are stored before decoding, so an undecodable text
// still names its bytes.
oscarTextState oscarFrame::TakeText(TextArea& area, int64_t offset, int64_t length, bool counted,
                                    bool twoByte) const
{
    area.offset = offset;
    area.length = length;
    area.counted = counted;
    area.twoByte = twoByte;
    area.text = data.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    if (counted && !area.text.empty() && area.text.back() == '\0')
        area.text.pop_back();
    if (twoByte && !Utf16BEToUtf8(area.text, area.text))
        return area.Unreadable("the two-byte text does not decode");
    area.state = OSCAR_TEXT_READ;
    return OSCAR_TEXT_READ;
}

// Returns the value offset and length of each TLV of the type, in frame order.
std::vector<std::pair<int64_t, int64_t>> oscarFrame::TlvsOfType(uint16_t type) const
{
    // The walk of BuildTlvIndex, keeping every TLV of the type, not only the
    // last one.
    std::vector<std::pair<int64_t, int64_t>> found;
    int64_t s = data.empty() ? -1 : TlvStart();
    if (s < 0)
        return found;
    while (s + 4 < dataLength)
    {
        const int64_t length = GetBE16(s + 2);
        if (s + 4 + length > dataLength)
            break;
        if (GetBE16(s) == type)
            found.emplace_back(s + 4, length);
        s = s + 4 + length;
    }
    return found;
}

// Handles ICQ 4/0x0B frames, whose text is not inside a TLV, so only the frame's data bound it;
// its areas carry only little-endian counters.
void oscarFrame::LocateAckAreas(std::vector<TextArea>& areas) const
{
    int64_t t = -1;
    if (!WalkAckLayout(t))
        return;
    TextArea area;
    area.primary = true;
    // type (1), flags (1), status (2), priority (2), count (2), text
    if (t + 8 > dataLength)
    {
        area.Unreadable("the text count runs past the data");
        areas.push_back(area);
        return;
    }
    const int64_t count = GetLE16(t + 6);
    if (t + 8 + count > dataLength)
    {
        area.Unreadable("the text runs past the data");
        areas.push_back(area);
        return;
    }
    // A plugin message gives two areas: the message text, never primary, then the plugin text
    // after it, which is primary.
    if (GetLE16(t) == PLUGIN_MESSAGE)
    {
        // The message text in front of the plugin text, usually a lone NUL.
        TextArea message;
        message.Counts(t + 6, false);
        TakeText(message, t + 8, count, true, false);
        areas.push_back(message);
        LocatePluginText(area, t + 8 + count, dataLength);
    }
    else
    {
        area.Counts(t + 6, false);
        TakeText(area, t + 8, count, true, false);
    }
    areas.push_back(area);
}

// r is the value start of one rendezvous TLV. Its length field at r - 2 and the block's at x - 2
// count every text in the block, big-endian. The message and plugin areas therefore share them,
// and RewriteAreas merges them by offset.
void oscarFrame::LocateRendezvousAreas(int64_t r, bool indexed, std::vector<TextArea>& areas) const
{
    // The rendezvous the index knows finds its block as its readers always
    // did; an earlier one of the same frame only inside itself.
    const int64_t x = indexed ? FindExtendedDataTlv() : FindExtendedData(r, r + GetBE16(r - 2));
    if (x < 0)
        return;  // a rendezvous without a text
    TextArea area;
    area.primary = indexed;
    const int64_t rl = GetTlvLength(r);
    const int64_t xl = GetTlvLength(x);
    if (rl < 0 || xl < 0)
    {
        area.Unreadable("the extended data block runs past the data");
        areas.push_back(area);
        return;
    }
    // What is written must stay inside both TLVs that hold it.
    const int64_t end = std::min(r + rl, x + xl);
    const int64_t count = GetLE16(x + EXT_COUNT);
    if (x + EXT_TEXT + count > end)
    {
        area.Unreadable("the text runs past its block");
        areas.push_back(area);
        return;
    }
    area.Counts(r - 2, true);
    area.Counts(x - 2, true);
    const std::string trailer = ICQ_RTF_CLIENT_TRAILER;
    // rtfClient holds only for ICQ subtype-7 frames whose data end with ICQ_RTF_CLIENT_TRAILER.
    area.rtfClient = icq && GetSnacSubtype() == 7 && data.size() > trailer.size() &&
                     data.compare(data.size() - trailer.size(), trailer.size(), trailer) == 0;
    if (icq && GetLE16(x + EXT_TYPE) == PLUGIN_MESSAGE)
    {
        // The message text in front of the plugin text, usually a lone NUL.
        TextArea message = area;
        message.primary = false;
        message.Counts(x + EXT_COUNT, false);
        TakeText(message, x + EXT_TEXT, count, true, false);
        areas.push_back(message);
        LocatePluginText(area, x + EXT_TEXT + count, end);
    }
    else
    {
        area.Counts(x + EXT_COUNT, false);
        TakeText(area, x + EXT_TEXT, count, true, false);
    }
    areas.push_back(area);
}

void oscarFrame::LocateMessageDataAreas(int64_t t, int64_t length, bool indexed,
                                        std::vector<TextArea>& areas) const
{
    // The fragments: id and version (2), length (2), data. A text fragment's
    // data are its character set (2), subset (2) and text. The second
    // fragment holds the text whatever its id; every other fragment of id 1
    // is a further text (one per character set), and a lone fragment of id 1
    // is the text itself.
    const int64_t end = t + length;
    std::vector<std::pair<int64_t, int64_t>> fragments;  // header offset, data length
    const char* broken = nullptr;
    // The walk stops at the first fragment that does not fit, keeping those before it.
    for (int64_t q = t; q < end;)
    {
        if (q + 4 > end || q + 4 + static_cast<int64_t>(GetBE16(q + 2)) > end)
        {
            broken = fragments.empty() ? "the first fragment runs past its TLV"
                                       : "the text fragment runs past its TLV";
            break;
        }
        fragments.emplace_back(q, GetBE16(q + 2));
        q += 4 + fragments.back().second;
    }
    const auto isText = [&](size_t i) {
        return i == 1 || ByteAt(fragments[i].first) == 1;
    };
    size_t primary = fragments.size();  // none
    // Example: fragments of ids 5 and 1 make index 1 primary; a lone fragment of id 1 is primary
    // only when nothing broken follows it.
    if (indexed && fragments.size() >= 2)
        primary = 1;
    else if (indexed && fragments.size() == 1 && broken == nullptr && isText(0))
        primary = 0;

    for (size_t i = 0; i < fragments.size(); ++i)
    {
        if (!isText(i))
            continue;
        const int64_t p = fragments[i].first + 4;
        const int64_t f = fragments[i].second;
        TextArea area;
        area.primary = i == primary;
        if (f < 4)
            area.Unreadable("the text fragment has no character set");
        else
        {
            // The TLV length at t - 2 and the fragment length at p - 2 both count the text. The
            // character set at p chooses UTF-16BE decoding, and the text is not counted, so no NUL
            // is added or dropped.
            area.Counts(t - 2, true);
            area.Counts(p - 2, true);
            TakeText(area, p + 4, f - 4, false, GetBE16(p) == CHARSET_UTF16);
        }
        areas.push_back(area);
    }
    if (broken != nullptr)
    {
        // What follows may be a text that cannot be read; for the message
        // data the index knows, it is where its text should have been.
        TextArea area;
        // The broken part is primary for the indexed TLV only when no fragment was chosen and
        // there were fewer than two: none at all, one that is not a text, or a lone text followed
        // by the break.
        area.primary = indexed && primary == fragments.size() && fragments.size() < 2;
        area.Unreadable(broken);
        areas.push_back(area);
    }
}

// Areas come out in frame order because TlvsOfType walks the data front to back, which
// RewriteAreas relies on; other frames leave areas empty.
void oscarFrame::LocateTextAreas(std::vector<TextArea>& areas) const
{
    areas.clear();
    const uint16_t icbm = GetIcbmChannel();
    if (icbm == 2 && icq && GetSnacSubtype() == 0x0B)
        LocateAckAreas(areas);
    else if (icbm == 2)
    {
        // indexed is the offset the TLV index holds, that of the last TLV of the type, and only
        // that TLV can give a primary area.
        const int indexed = FindRendezvousTlv();
        for (const auto& tlv : TlvsOfType(5))
            LocateRendezvousAreas(tlv.first, tlv.first == indexed, areas);
    }
    else if (icbm == 1)
    {
        const int indexed = FindMessageDataTlv();
        for (const auto& tlv : TlvsOfType(2))
            LocateMessageDataAreas(tlv.first, tlv.second, tlv.first == indexed, areas);
    }
}

// Gives the first primary area, whose state may say it could not be read, or OSCAR_TEXT_NONE when
// no area is primary.
oscarTextState oscarFrame::LocateText(TextArea& area) const
{
    std::vector<TextArea> areas;
    LocateTextAreas(areas);
    for (TextArea& candidate : areas)
    {
        if (candidate.primary)
        {
            area = std::move(candidate);
            return area.state;
        }
    }
    return OSCAR_TEXT_NONE;
}

// text stays empty unless the state is OSCAR_TEXT_READ.
oscarTextState oscarFrame::ReadText(std::string& text) const
{
    TextArea area;
    const oscarTextState state = LocateText(area);
    text.clear();
    if (state == OSCAR_TEXT_READ)
        text.swap(area.text);
    return state;
}

std::vector<oscarTextPart> oscarFrame::GetTextParts() const
{
    std::vector<TextArea> areas;
    LocateTextAreas(areas);
    std::vector<oscarTextPart> parts;
    parts.reserve(areas.size());
    for (TextArea& area : areas)
        parts.push_back(oscarTextPart{area.state, std::move(area.text), area.problem, area.primary});
    return parts;
}

// Everything before the first NUL, or the whole text when it has none.
std::string OscarVisibleText(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

// True only when a non-NUL byte follows the first NUL: "hi\0\0" gives false, "hi\0x" true.
bool OscarHasHiddenBytes(const std::string& text)
{
    const size_t nul = text.find('\0');
    return nul != std::string::npos && text.find_first_not_of('\0', nul) != std::string::npos;
}

// Part 0 is the visible text on ICQ and the whole text on AIM. Part 1 is what follows the first
// NUL, up to the second on ICQ. Example: "a\0b\0c" gives "a" and "b" on ICQ, "a\0b\0c" and "b\0c"
// on AIM. Any part other than 0 acts as part 1.
std::string oscarFrame::Select(const std::string& text, int part) const
{
    size_t nul = text.find('\0');
    if (part == 0)
        return icq && nul != std::string::npos ? text.substr(0, nul) : text;
    if (nul == std::string::npos)
        return std::string();
    if (!icq)
        return text.substr(nul + 1);
    size_t second = text.find('\0', nul + 1);
    return text.substr(nul + 1, second == std::string::npos ? std::string::npos : second - nul - 1);
}

// out is set even when reading fails, then to the chosen part of an empty text.
bool oscarFrame::GetMessageBytes(std::string& out, int part) const
{
    std::string text;
    const bool read = ReadText(text) == OSCAR_TEXT_READ;
    out = Select(text, part);
    return read;
}

// Returns the read state in either case; an unreadable text leaves both text and headers empty.
oscarTextState oscarFrame::GetHeadersAndText(std::string& headers, std::string& text) const
{
    std::string whole;
    const oscarTextState state = ReadText(whole);
    if (sealing)
    {
        // The client's own hidden block is not carried over: the engine
        // writes its own.
        text = OscarVisibleText(whole);
        headers.clear();
        return state;
    }
    text = Select(whole, 0);
    headers = Select(whole, 1);
    return state;
}

// Counts every refused rewrite in refusedRewrites and always returns false so callers can return
// it directly.
bool oscarFrame::RefuseText(const std::string& reason)
{
    ++refusedRewrites;
    LOG_MSG(LOG_ERROR, "%stext not rewritten: %s\n", Tag(), reason.c_str());
    return false;
}

// Rewrites only the primary area; all other areas keep their bytes.
bool oscarFrame::SetMessageBytes(const std::string& newText)
{
    std::vector<TextArea> areas;
    LocateTextAreas(areas);
    for (size_t i = 0; i < areas.size(); ++i)
        if (areas[i].primary)
            return RewriteAreas(areas, {{i, newText}});
    return RefuseText("the frame holds no text");
}

// texts pairs an index into the areas of LocateTextAreas with its new text, so the indexes must
// come from the same layout, such as GetTextParts on the unchanged frame.
bool oscarFrame::SetTextParts(const std::vector<std::pair<size_t, std::string>>& texts)
{
    std::vector<TextArea> areas;
    LocateTextAreas(areas);
    return RewriteAreas(areas, texts);
}

// Works in three passes: the new bytes of each area, the new value of each counting field, then
// one copy of the data with fields updated and texts replaced. Every refusal returns before data
// is swapped, so a refused rewrite leaves the frame unchanged. A repeated index keeps only its
// last text.
bool oscarFrame::RewriteAreas(const std::vector<TextArea>& areas,
                              const std::vector<std::pair<size_t, std::string>>& texts)
{
    // The bytes each text area gets, by area.
    std::map<size_t, std::string> writes;
    for (const auto& entry : texts)
    {
        if (entry.first >= areas.size())
            return RefuseText("the frame holds no such text");
        const TextArea& area = areas[entry.first];
        if (area.state != OSCAR_TEXT_READ)
            return RefuseText(area.problem);
        std::string bytes = entry.second;
        // Example: "hi\0X" becomes RTF_HEADER + "hi" + RTF_FOOTER + "\0X"; a text already starting
        // with {\rtf is written as given.
        if (area.rtfClient && bytes.compare(0, 5, "{\\rtf") != 0)
        {
            // The visible text is wrapped; a hidden block stays behind it.
            const size_t nul = bytes.find('\0');
            const std::string hidden =
                nul == std::string::npos ? std::string() : bytes.substr(nul);
            bytes = RTF_HEADER + bytes.substr(0, nul) + RTF_FOOTER + hidden;
        }
        if (area.twoByte && !Utf8ToUtf16BE(bytes, bytes))
            return RefuseText("the new text is no valid UTF-8 for a two-byte text");
        // Example: an old counted area "hey\0" has length 4; "hello" becomes "hello\0", six bytes,
        // so each of its counters grows by 2.
        if (area.counted)
            bytes.push_back('\0');
        writes[entry.first] = std::move(bytes);
    }

    // Every field that counts a text grows or shrinks with it; texts of one
    // structure share the fields of that structure.
    int64_t total = dataLength;
    std::map<int64_t, std::pair<bool, int64_t>> counters;  // offset -> big-endian, new value
    for (const auto& write : writes)
    {
        const TextArea& area = areas[write.first];
        const int64_t delta = static_cast<int64_t>(write.second.size()) - area.length;
        total += delta;
        for (int i = 0; i < area.counterCount; ++i)
        {
            const TextArea::Counter& c = area.counters[i];
            // A field shared by several rewritten areas starts once from its current value and
            // then takes each area's delta.
            auto it = counters.find(c.offset);
            if (it == counters.end())
            {
                const int64_t value = c.bigEndian ? GetBE16(c.offset) : GetLE16(c.offset);
                it = counters.emplace(c.offset, std::make_pair(c.bigEndian, value)).first;
            }
            it->second.second += delta;
        }
    }
    if (total > OSCAR_MAX_DATA_LENGTH)
        return RefuseText("the frame would grow to " + std::to_string(total) + " data bytes");
    // Counters are 16-bit, so any value outside 0 to 0xFFFF is refused.
    for (const auto& c : counters)
        if (c.second.second < 0 || c.second.second > 0xFFFF)
            return RefuseText("a length that counts the text would pass 65535");

    std::string out;
    out.reserve(static_cast<size_t>(total));
    // The counters are written into a copy at their old offsets before any text moves, and the
    // texts are then spliced from that copy.
    std::string old = data;
    for (const auto& c : counters)
    {
        if (c.second.first)
            StoreBE16(old, c.first, static_cast<unsigned>(c.second.second));
        else
            StoreLE16(old, c.first, static_cast<unsigned>(c.second.second));
    }
    int64_t copied = 0;
    for (const auto& write : writes)
    {
        const TextArea& area = areas[write.first];
        // writes is ordered by area index and the areas by frame position, so offsets rise; an
        // area starting before the end of the one last written is refused.
        if (area.offset < copied)
            return RefuseText("its texts overlap");  // areas come in frame order
        out.append(old, static_cast<size_t>(copied), static_cast<size_t>(area.offset - copied));
        out += write.second;
        copied = area.offset + area.length;
    }
    out.append(old, static_cast<size_t>(copied), std::string::npos);
    data.swap(out);
    dataLength = static_cast<int>(data.size());
    // The index is rebuilt from the new data, so offsets taken from earlier areas no longer hold.
    BuildTlvIndex();
    return true;
}
