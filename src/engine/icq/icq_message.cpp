/*
 * Wraps one OSCAR frame as an engine message for ICQ. Reading fills the frame, and writing first
 * zeroes the address TLVs of user-online notices; writing is refused once a builder failed. Texts
 * go through the frame's readers, and a hidden control block sits after the first NUL of a text.
 * The builders assemble channel 1 and channel 2 (rendezvous) messages. Colorize patches the colour
 * bytes of the channel 2 layout built here, plus the RTF colour tables, and the marker methods add
 * the system's capability to the client's list and search buddies' lists for it.
 */
#include "engine/icq/icq_message.h"

#include <cstring>

#include "engine/aim/aim_message.h"
#include "tools/config.h"
#include "tools/log.h"

namespace
{

// Two bytes, low byte first: 0x1234 gives 34 12. Bits above the low 16 are dropped.
void AppendLE16(std::string& out, size_t value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Capability of a message relayed through the server.
const char SERVER_RELAY_CAPABILITY[16] = {'\x09', '\x46', '\x13', '\x49', '\x4C', '\x7F',
                                          '\x11', '\xD1', '\x82', '\x22', '\x44', '\x45',
                                          '\x53', '\x54', '\x00', '\x00'};

// Most capabilities a list is searched for (a list is at most a frame long).
constexpr int CAPABILITY_SIZE = 16;

}  // namespace

icqMessage::icqMessage() : frame(true), unusable(false)
{
}

icqMessage::~icqMessage()
{
    frame.Reset();
}

bool icqMessage::Read(stSocket* socket, bool)
{
    // A freshly read frame replaces whatever a failed builder left, so it may be written again.
    unusable = false;
    return frame.Read(socket);
}

bool icqMessage::Write(stSocket* socket, bool)
{
    if (unusable)
        return false;
    ScrubUserOnline();
    return frame.Write(socket);
}

void icqMessage::ScrubUserOnline()
{
    if (!frame.IsSnac(3, 0x0B))
        return;
    const int64_t size = frame.GetDataLength();
    int64_t v = frame.FindTlv(0x000A);
    // The offset must leave room for the TLV's type and length before it (v - 2 holds the length).
    // Zeroing is skipped when the stated length would run past the data.
    if (v > 4 && v < size)
    {
        const int64_t length = frame.GetBE16(v - 2);
        if (v + length <= size)
            for (int64_t i = 0; i < length; ++i)
                frame.Byte(v + i) = 0;
    }
    v = frame.FindTlv(0x000C);
    if (v > 4 && v < size)
    {
        // Only the first 9 bytes are zeroed, and only when the value holds at least 9; the rest of
        // the block is kept.
        const int64_t length = frame.GetBE16(v - 2);
        // Internal address (4), port (4) and connection type (1).
        if (length > 8 && v + length <= size)
            for (int64_t i = 0; i < 9; ++i)
                frame.Byte(v + i) = 0;
    }
}

void icqMessage::Dump()
{
    std::string text;
    // GetText is tried only on a frame with data, and Dump is told whether a text was found.
    bool haveText = !frame.GetData().empty() && GetText(text);
    frame.Dump(haveText, text);
}

bool icqMessage::IsSessionEnd()
{
    // No ICQ frame is treated as ending the session.
    return false;
}

bool icqMessage::IsTextMessage()
{
    // Only channel 1 and channel 2 messages carry text.
    const uint16_t icbm = frame.GetIcbmChannel();
    if (icbm != 1 && icbm != 2)
        return false;
    // Every text of the frame counts, not only the one the readers give: one
    // left out of the crypt step would leave in plain toward the server, or
    // reach the client still sealed. A text that cannot be read is one all
    // the same: it must not pass a keyed conversation unencrypted.
    for (const oscarTextPart& part : frame.GetTextParts())
        if (part.state != OSCAR_TEXT_READ || part.text.find_first_not_of('\0') != std::string::npos)
            return true;
    // Reached when there are no parts, or every part was read and holds nothing but NUL bytes.
    return false;
}

bool icqMessage::IsPeerLeaving()
{
    return frame.IsPeerLeaving();
}

bool icqMessage::IsServerRedirect()
{
    return frame.IsLoginRedirect();
}

void icqMessage::SetRedirectAddress(const std::string& hostPort)
{
    frame.SetTlvString(5, hostPort);
}

std::string icqMessage::GetRedirectAddress()
{
    return frame.GetTlvString(5);
}

bool icqMessage::GetText(std::string& text)
{
    return frame.GetMessageBytes(text, 0);
}

bool icqMessage::SetText(const std::string& text)
{
    return frame.SetMessageBytes(text);
}

bool icqMessage::GetHeadersAndText(std::string& headers, std::string& text)
{
    // Unlike StripControlHeaders and Colorize, which need OSCAR_TEXT_READ, this accepts every
    // state except unreadable.
    return frame.GetHeadersAndText(headers, text) != OSCAR_TEXT_UNREADABLE;
}

bool icqMessage::SetHeadersAndText(const std::string& headers, const std::string& text)
{
    // Visible text, NUL, headers, so StripControlHeaders cuts at that NUL: "hi" with headers "A:
    // 1" becomes "hi\0A: 1".
    return frame.SetMessageBytes(text + std::string(1, '\0') + headers);
}

void icqMessage::StripControlHeaders()
{
    // Only a text with something behind its first NUL is written back.
    std::string text;
    if (frame.ReadText(text) != OSCAR_TEXT_READ)
        return;
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        frame.SetMessageBytes(text.substr(0, nul));
}

std::string icqMessage::GetLocalUser()
{
    return frame.GetLocalUser();
}

std::string icqMessage::GetPeerUser()
{
    return frame.GetPeerUser();
}

void icqMessage::BuildControlMessage(const std::string& localUser, const std::string& peer,
                                     const std::string& controlText, bool)
{
    // The layout is always built as headed to the server, whatever the last argument, with an
    // empty text whose message bytes are replaced right after.
    BuildChannel2Message(localUser, peer, std::string(), true);
    if (unusable)
        return;  // the name was refused, and said so
    // Empty visible text, NUL, the control text (SetHeadersAndText's form);
    // a refusal is logged by the writer.
    unusable = !frame.SetMessageBytes(std::string(1, '\0') + controlText);
}

void icqMessage::BuildTextMessage(const std::string& localUser, const std::string& peer,
                                  const std::string& text, bool toServer)
{
    BuildChannel1Message(localUser, peer, text, toServer);
}

void icqMessage::BuildChannel1Message(const std::string& from, const std::string& to,
                                      const std::string& text, bool toServer)
{
    std::string out = OscarChannel1Data(frame.Tag(), from, to, text, toServer);
    // An empty result from OscarChannel1Data counts as a refusal, just as a failed Build does.
    unusable = out.empty() || !frame.Build(OSCAR_CHANNEL_SNAC, out);
}

void icqMessage::BuildChannel2Message(const std::string& from, const std::string& to,
                                      const std::string& text, bool toServer)
{
    const size_t t = text.size();
    // Keeping t + 124 within 16 bits keeps every length field below from overflowing, the largest
    // being t + 120. A 65411-byte text passes; a 65412-byte one gives 65536 and is refused.
    if (t + 124 > 0xFFFF)
    {
        frame.Reset();
        unusable = true;
        return;
    }

    // Type 6 goes toward the server and 7 toward the client. The user named is the recipient
    // toward the server and the sender otherwise.
    std::string out = OscarIcbmHeader(frame.Tag(), toServer ? 6 : 7, 2, toServer ? to : from,
                                      !toServer);
    if (out.empty())
    {
        frame.Reset();
        unusable = true;
        return;
    }
    OscarAppendBE16(out, 5);
    // TLV 5 holds t + 120 bytes. That is 40 bytes up to and including the 0x2711 length field,
    // then t + 76 bytes of extended data, then 4 trailing bytes.
    OscarAppendBE16(out, t + 120);
    out.append(2, '\0');  // request
    out.append(8, '\0');  // cookie
    out.append(SERVER_RELAY_CAPABILITY, sizeof SERVER_RELAY_CAPABILITY);
    out.append("\x00\x0A\x00\x02\x00\x01", 6);
    out.append("\x00\x0F\x00\x00", 4);
    OscarAppendBE16(out, 0x2711);
    // The 0x2711 value is 53 bytes, the text, its NUL, 8 colour bytes and 14 zero bytes: 53 + t +
    // 1 + 8 + 14 = t + 76. The last 4 bytes lie outside it.
    OscarAppendBE16(out, t + 76);

    // The extended data block.
    out.append("\x1B\x00\x08\x00", 4);
    out.append(OSCAR_CAPABILITY_MARKER, CAPABILITY_SIZE);
    out.append("\x00\x00\x03\x00\x00\x00\x00\xFF\xFF\x0E\x00\xFF\xFF", 13);
    out.append(12, '\0');
    out.append("\x01\x00\x00\x00\x00\x00", 6);  // plain text, flags, status, priority
    // The length counts the closing NUL and is little-endian, unlike the TLV lengths.
    AppendLE16(out, t + 1);
    out += text;
    out.push_back('\0');
    out.append("\x00\x00\x00\x00\xFF\xFF\xFF\x00", 8);  // black on white
    out.append(14, '\0');
    out.append(4, '\0');  // the rest of the rendezvous data

    // A failed Build leaves the message unusable, so Write refuses it.
    unusable = !frame.Build(OSCAR_CHANNEL_SNAC, out);
}

void icqMessage::Colorize(int cryptoLevel)
{
    // Colouring is on unless the configuration turns it off, and it also runs when no
    // configuration is loaded.
    if (g_config != nullptr && !g_config->GetBoolParameter(NETWORK_ICQ, PARAM_COLORIZE, true))
        return;
    if (frame.GetIcbmChannel() != 2)
        return;
    const int64_t x = frame.FindExtendedDataTlv();
    if (x < 0)
        return;
    // Read against the layout BuildChannel2Message writes, with x at the start of that block. x +
    // 51 holds the text length, NUL included, so e is the first colour byte after the text.
    const int64_t e = x + 53 + frame.GetLE16(x + 51);
    if (e + 4 > frame.GetDataLength())
        return;
    const int c = GetLevelColor(cryptoLevel);
    // x + 45 is the field written there as 1 for plain text. Only then are three colour bytes set,
    // high byte of c first: c = 0x00FF00 writes 00 FF 00.
    if (frame.GetLE16(x + 45) == 1)
    {
        frame.Byte(e) = static_cast<unsigned char>((c >> 16) & 0xFF);
        frame.Byte(e + 1) = static_cast<unsigned char>((c >> 8) & 0xFF);
        frame.Byte(e + 2) = static_cast<unsigned char>(c & 0xFF);
    }
    std::string headers;
    std::string text;
    // Only a fully read text has its RTF tables rewritten. It is written back, headers kept behind
    // the NUL, only when the rewrite changed something.
    if (frame.GetHeadersAndText(headers, text) != OSCAR_TEXT_READ)
        return;
    const std::string before = text;
    OscarRewriteRtfColorTables(text, c);
    if (text != before)
        SetHeadersAndText(headers, text);
}

void icqMessage::AddCapabilityMarker()
{
    if (!frame.IsSnac(2, 4))
        return;
    // Without TLV 5 or its value the frame stays as it is. Otherwise the marker goes at the end of
    // the list, where the end-aligned scan of FindCapabilityMarker starts.
    const int v = frame.FindTlv(5);
    int length = 0;
    const unsigned char* value = v < 0 ? nullptr : frame.GetTlvValue(v, length);
    if (value == nullptr)
        return;
    std::string list(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
    list.append(OSCAR_CAPABILITY_MARKER, CAPABILITY_SIZE);
    frame.ReplaceTlvValue(v, list);
}

bool icqMessage::FindCapabilityMarker(int& edition)
{
    if (!frame.IsSnac(3, 0x0B))
        return false;
    const int v = frame.FindTlv(0x000D);
    int length = 0;
    const unsigned char* value = v < 0 ? nullptr : frame.GetTlvValue(v, length);
    if (value == nullptr)
        return false;
    // From the end of the list, in steps aligned to its end.
    for (int k = length; k >= CAPABILITY_SIZE;)
    {
        // Blocks are checked at length - 16, length - 32 and so on. A 40-byte list is checked at
        // 24 and 8, and its first 8 bytes never are. Within each block the plain marker is tested
        // before the other one.
        k -= CAPABILITY_SIZE;
        if (memcmp(value + k, OSCAR_CAPABILITY_MARKER, CAPABILITY_SIZE) == 0)
        {
            edition = 0;
            return true;
        }
        if (memcmp(value + k, OSCAR_CAPABILITY_MARKER_PRO, CAPABILITY_SIZE) == 0)
        {
            edition = 1;
            return true;
        }
    }
    return false;
}
