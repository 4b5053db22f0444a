#include "engine/yahoo/yahoo_message.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cryptopp/crc.h>

#include "tools/config.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/socket.h"
#include "tools/text.h"

const char* const YAHOO_CONTROL_MARKER = ";VORN\r\n";
const char* const YAHOO_MAGIC = "YMSG";

namespace
{

const char SEPARATOR[2] = {static_cast<char>(0xC0), static_cast<char>(0x80)};
const unsigned char STATUS_CONTROL[4] = {0x5A, 0x55, 0xAA, 0x56};
const unsigned char STATUS_PLAIN[4] = {0x00, 0x00, 0x00, 0x01};
const size_t MARKER_LENGTH = 7;

bool IsSeparatorAt(const std::string& bytes, size_t at)
{
    return at + 1 < bytes.size() && bytes[at] == SEPARATOR[0] && bytes[at + 1] == SEPARATOR[1];
}

// The key number as atoi reads it (leading blanks, a sign, digits; 0 without
// digits), kept within the int range however many digits a peer sends.
int KeyNumber(const std::string& text)
{
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

void LowerAscii(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// A value must never hold the separator: a decrypted or banner text that
// carried one would split into pairs of its own and could forge keys of the
// packet. Each separator is taken out; one pass, so nested ones go too.
std::string WithoutSeparators(const std::string& value)
{
    if (value.find(std::string(SEPARATOR, 2)) == std::string::npos)
        return value;
    std::string out;
    out.reserve(value.size());
    for (char c : value)
    {
        if (c == SEPARATOR[1] && !out.empty() && out.back() == SEPARATOR[0])
            out.pop_back();
        else
            out.push_back(c);
    }
    return out;
}

uint16_t BigEndian16(const unsigned char* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// A header word as it is held: its wire bytes read least significant first.
uint32_t HeldWord(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

yahooMessage::yahooMessage() : fromServer(false), payloadLength(0), service(0), payloadWhole(true)
{
    memset(header, 0, sizeof header);
}

yahooMessage::~yahooMessage()
{
    Clear();
}

void yahooMessage::Clear()
{
    keys.clear();
    payload.clear();
    payloadLength = 0;
    payloadWhole = true;
}

// --- Wire ----------------------------------------------------------------------

bool yahooMessage::Read(stSocket* socket, bool fromClient)
{
    Clear();
    fromServer = !fromClient;
    if (socket == nullptr)
        return false;
    size_t got = 0;
    if (!ReadExactly(*socket, header, YAHOO_HEADER_LENGTH, &got))
    {
        // Nothing at all is the ordinary end of a connection.
        if (got != 0)
            LOG_MSG(LOG_ERROR, "yahooMessage::Read(): packet header cut short (%u of %u bytes)\n",
                    static_cast<unsigned>(got), YAHOO_HEADER_LENGTH);
        return false;
    }
    // A client packet that does not begin with the mark means the client's
    // framing is lost (a packet it miscounted): what follows would be taken
    // for headers and payloads it never meant, later texts included, and
    // leave unread. Servers are taken as they come.
    if (fromClient && memcmp(header, YAHOO_MAGIC, 4) != 0)
    {
        LOG_MSG(LOG_ERROR, "Yahoo: client packet without the \"YMSG\" mark (%02x %02x %02x %02x): "
                "its framing is lost, session closed\n", header[0], header[1], header[2], header[3]);
        return false;
    }
    payloadLength = BigEndian16(header + 8);
    service = BigEndian16(header + 10);
    if (payloadLength != 0)
    {
        // The length field caps the payload at 65535 bytes; every one of them
        // must arrive.
        std::string bytes(payloadLength, '\0');
        if (!ReadExactly(*socket, &bytes[0], bytes.size(), &got))
        {
            LOG_MSG(LOG_ERROR, "yahooMessage::Read(): packet cut short (%u of %u payload bytes)\n",
                    static_cast<unsigned>(got), static_cast<unsigned>(payloadLength));
            Clear();
            return false;
        }
        payload.swap(bytes);
    }
    ParseKeys();
    return true;
}

std::string yahooMessage::BuildPacket()
{
    header[8] = static_cast<unsigned char>(payloadLength >> 8);
    header[9] = static_cast<unsigned char>(payloadLength & 0xFF);
    header[10] = static_cast<unsigned char>(service >> 8);
    header[11] = static_cast<unsigned char>(service & 0xFF);
    std::string packet(reinterpret_cast<const char*>(header), YAHOO_HEADER_LENGTH);
    packet += payload;
    return packet;
}

bool yahooMessage::Write(stSocket* socket, bool)
{
    if (socket == nullptr)
        return false;
    std::string packet = BuildPacket();
    return WriteExactly(*socket, packet.data(), packet.size());
}

void yahooMessage::Dump()
{
    LOG_MSG(LOG_MESSAGE_HEADER,
            "-----\nMagic: (%d) %.4s\nVersion: %d\nDataLen: %d\nMessageType: %d\n"
            "ConnectionId: 0x%08x\nSessionId: 0x%08x\n-----\n",
            static_cast<int>(YAHOO_HEADER_LENGTH), reinterpret_cast<const char*>(header),
            static_cast<int>(HeldWord(header + 4)), static_cast<int>(payloadLength),
            static_cast<int>(service), HeldWord(header + 12), HeldWord(header + 16));
    if (payload.empty())
        return;
    for (const yahooKeyRecord& record : keys)
    {
        LOG_MSG(LOG_MESSAGE_DATA, "%d ==> ", record.key);
        std::string value = GetValueAt(record.valueOffset);
        LOG_HEXDUMP(LOG_MESSAGE_DATA, value.data(), value.size(), true);
    }
    std::string text;
    if (GetText(text))
        LOG_MSG(LOG_MESSAGE_DATA, "Message: %s\n", text.c_str());
}

// --- Key index -----------------------------------------------------------------

void yahooMessage::ParseKeys()
{
    keys.clear();
    payloadWhole = true;
    if (payload.empty())
        return;
    bool inValue = false;
    std::string keyText;
    int key = 0;
    long valueStart = -1;
    const size_t length = payload.size();
    // The last byte is never looked at by itself: a pair needs its closing
    // separator, so a value cut short by the end of the payload gets no record.
    for (size_t i = 0; i + 1 < length;)
    {
        if (IsSeparatorAt(payload, i))
        {
            if (!inValue)
            {
                key = KeyNumber(keyText);
                keyText.clear();
                inValue = true;
            }
            else
            {
                keys.push_back(
                    yahooKeyRecord{key, static_cast<int>(valueStart), static_cast<int>(i)});
                valueStart = -1;
                inValue = false;
            }
            i += 2;
            continue;
        }
        if (!inValue)
            keyText.push_back(payload[i]);
        else if (valueStart < 0)
            valueStart = static_cast<long>(i);
        ++i;
    }
    // Whole: the last bytes are the separator that closed a value.
    payloadWhole = !inValue && length >= 2 && IsSeparatorAt(payload, length - 2);
}

int yahooMessage::FindSeparator(int offset) const
{
    if (payload.empty() || offset < 0)
        return -1;
    for (size_t p = static_cast<size_t>(offset); p + 1 < payload.size(); ++p)
        if (IsSeparatorAt(payload, p))
            return static_cast<int>(p);
    return -1;
}

std::string yahooMessage::GetValueAt(int valueOffset) const
{
    if (payload.empty() || valueOffset < 0)
        return std::string();
    int end = FindSeparator(valueOffset);
    if (end < 0)
        return std::string();
    std::string value = payload.substr(static_cast<size_t>(valueOffset),
                                       static_cast<size_t>(end - valueOffset));
    size_t nul = value.find('\0');
    if (nul != std::string::npos)
        value.resize(nul);
    return value;
}

std::string yahooMessage::GetKey(int key, int n) const
{
    int seen = 0;
    for (const yahooKeyRecord& record : keys)
    {
        if (record.key != key)
            continue;
        if (seen == n)
            return GetValueAt(record.valueOffset);
        ++seen;
    }
    return std::string();
}

bool yahooMessage::SetPayload(const std::string& bytes)
{
    if (bytes.size() > YAHOO_MAX_PAYLOAD)
        return false;
    payload = bytes;
    payloadLength = static_cast<uint16_t>(payload.size());
    ParseKeys();
    return true;
}

bool yahooMessage::SetKey(int key, const std::string& rawValue)
{
    const std::string value = WithoutSeparators(rawValue);
    std::string updated;
    const yahooKeyRecord* first = nullptr;
    for (const yahooKeyRecord& record : keys)
        if (record.key == key)
        {
            first = &record;
            break;
        }
    if (first != nullptr)
    {
        // An empty value is replaced where it sits, like any other: left as
        // it is, a text written into it would be reported as written while
        // the packet still carried nothing (or a later, plain occurrence).
        const int end = first->valueEnd;
        const int at = first->valueOffset >= 0 ? first->valueOffset : end;
        updated = payload.substr(0, static_cast<size_t>(at)) + value +
                  payload.substr(static_cast<size_t>(end));
    }
    else
    {
        char number[16];
        snprintf(number, sizeof number, "%d", key);
        updated = payload + number + std::string(SEPARATOR, 2) + value + std::string(SEPARATOR, 2);
    }
    if (updated.size() > YAHOO_MAX_PAYLOAD)
    {
        // A longer payload cannot be announced in the 16-bit length field;
        // writing it anyway would desynchronise the stream.
        LOG_MSG(LOG_ERROR, "yahooMessage::SetKey(): key %d would make the payload %u bytes long, "
                "more than a packet holds; left unchanged\n", key,
                static_cast<unsigned>(updated.size()));
        return false;
    }
    return SetPayload(updated);
}

void yahooMessage::AppendKey(int key, const std::string& rawValue)
{
    const std::string value = WithoutSeparators(rawValue);
    // Builders only: their few short keys always fit.
    char number[16];
    snprintf(number, sizeof number, "%d", key);
    std::string pair = number + std::string(SEPARATOR, 2) + value + std::string(SEPARATOR, 2);
    if (payload.size() + pair.size() > YAHOO_MAX_PAYLOAD)
    {
        LOG_MSG(LOG_ERROR, "yahooMessage: key %d does not fit into the packet, left out\n", key);
        return;
    }
    payload += pair;
    payloadLength = static_cast<uint16_t>(payload.size());
    ParseKeys();
}

// --- Classification --------------------------------------------------------------

uint32_t yahooMessage::GetSessionId() const
{
    uint32_t id;
    memcpy(&id, header + 16, 4);
    return id;
}

void yahooMessage::SetSessionId(uint32_t id)
{
    memcpy(header + 16, &id, 4);
}

bool yahooMessage::IsConference() const
{
    return service == YAHOO_SERVICE_CONF_INVITE || service == YAHOO_SERVICE_CONF_LOGON ||
           service == YAHOO_SERVICE_CONF_LOGOFF || service == YAHOO_SERVICE_CONF_ADDINVITE ||
           service == YAHOO_SERVICE_CONF_MESSAGE;
}

std::string yahooMessage::GetConferenceRoom() const
{
    return IsConference() ? GetKey(57) : std::string();
}

std::string yahooMessage::GetInvitee(int n) const
{
    return service == YAHOO_SERVICE_CONF_INVITE ? GetKey(52, n) : std::string();
}

bool yahooMessage::IsInvisibleMode() const
{
    if (fromServer)
        return false;
    if (service == YAHOO_SERVICE_VISIBILITY)
        return GetKey(13) == "2";
    if (service == YAHOO_SERVICE_STATUS)
        return GetKey(10) == "12";
    return false;
}

std::vector<std::string> yahooMessage::GetStatusContacts() const
{
    return GetNames({7});
}

std::vector<std::string> yahooMessage::GetNames(std::initializer_list<int> nameKeys) const
{
    std::vector<std::string> names;
    for (const yahooKeyRecord& record : keys)
    {
        if (std::find(nameKeys.begin(), nameKeys.end(), record.key) == nameKeys.end())
            continue;
        std::string name = GetValueAt(record.valueOffset);
        if (name.empty())
            continue;
        LowerAscii(name);
        names.push_back(name);
    }
    return names;
}

bool yahooMessage::IsSessionEnd()
{
    return false;
}

bool yahooMessage::IsTextMessage()
{
    if (service == YAHOO_SERVICE_MESSAGE || service == YAHOO_SERVICE_CONF_MESSAGE)
        return true;
    return service == YAHOO_SERVICE_NOTIFY && GetKey(49) == "IMVIRONMENT";
}

bool yahooMessage::IsPeerLeaving()
{
    if (fromServer)
        return service == YAHOO_SERVICE_LOGON || service == YAHOO_SERVICE_LOGOFF;
    return IsInvisibleMode();
}

bool yahooMessage::NeedsCrypt()
{
    return IsPeerLeaving() || IsTextMessage();
}

std::string yahooMessage::GetLocalUser()
{
    std::string name;
    switch (service)
    {
    case YAHOO_SERVICE_LOCAL_USER:
        if (fromServer)
            name = GetKey(3);
        break;
    case YAHOO_SERVICE_MESSAGE:
        name = GetKey(fromServer ? 5 : 1);
        break;
    case YAHOO_SERVICE_NOTIFY:
        if (fromServer)
            name = GetKey(5);
        break;
    default:
        break;
    }
    LowerAscii(name);
    return name;
}

std::string yahooMessage::GetPeerUser()
{
    int key;
    switch (service)
    {
    case YAHOO_SERVICE_CONF_INVITE: key = 52; break;
    case YAHOO_SERVICE_CONF_LOGON: key = fromServer ? 53 : 3; break;
    case YAHOO_SERVICE_CONF_LOGOFF: key = fromServer ? 56 : 3; break;
    case YAHOO_SERVICE_CONF_ADDINVITE: key = 51; break;
    case YAHOO_SERVICE_CONF_MESSAGE: key = fromServer ? 3 : 53; break;
    default: key = IsPeerLeaving() ? 7 : (fromServer ? 4 : 5); break;
    }
    std::string name = GetKey(key);
    LowerAscii(name);
    return name;
}

// --- Texts -----------------------------------------------------------------------

int yahooMessage::CountKey(int key) const
{
    int count = 0;
    for (const yahooKeyRecord& record : keys)
        if (record.key == key)
            ++count;
    return count;
}

bool yahooMessage::HasReadableText()
{
    // A client packet cut short by its stated length may hold the start of
    // a text that has no pair: the encryption would not see those bytes,
    // and they would leave in plain.
    return IsTextMessage() && CountKey(14) <= 1 && (fromServer || payloadWhole);
}

std::string yahooMessage::GetTextKey() const
{
    if (fromServer)
        return GetKey(14);
    // The client's text is taken whole: cut at a NUL, the bytes behind it
    // would pass the encryption layer unseen and leave in plain.
    for (const yahooKeyRecord& record : keys)
        if (record.key == 14)
            return record.valueOffset < 0
                       ? std::string()
                       : payload.substr(static_cast<size_t>(record.valueOffset),
                                        static_cast<size_t>(record.valueEnd - record.valueOffset));
    return std::string();
}

bool yahooMessage::GetText(std::string& text)
{
    if (!HasReadableText())
        return false;
    text = GetTextKey();
    return true;
}

bool yahooMessage::SetText(const std::string& text)
{
    if (!HasReadableText())
    {
        LOG_MSG(LOG_ERROR, "yahooMessage::SetText(): service %u packet has no single text to "
                "replace, left unchanged\n", static_cast<unsigned>(service));
        return false;
    }
    // A packet without a text already carries the empty one; it gains no key.
    if (text.empty() && CountKey(14) == 0)
        return true;
    return SetKey(14, text);
}

uint32_t yahooMessage::Checksum(const std::string& bytes)
{
    CryptoPP::CRC32 crc;
    crc.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    CryptoPP::byte digest[CryptoPP::CRC32::DIGESTSIZE];
    crc.Final(digest);
    // The digest comes least significant byte first.
    return static_cast<uint32_t>(digest[0]) | (static_cast<uint32_t>(digest[1]) << 8) |
           (static_cast<uint32_t>(digest[2]) << 16) | (static_cast<uint32_t>(digest[3]) << 24);
}

bool yahooMessage::GetHeadersAndText(std::string& headers, std::string& text)
{
    headers.clear();
    if (!HasReadableText())
        return false;
    text = GetTextKey();
    std::string control = GetKey(63);
    if (control.compare(0, MARKER_LENGTH, YAHOO_CONTROL_MARKER) == 0)
    {
        headers = control.substr(MARKER_LENGTH);
        return true;
    }
    std::string sum = GetMimeHeader(text, "YahooHeaderChecksum");
    if (sum.empty())
        return true;
    std::string body = GetMimeBody(text);
    char expected[16];
    snprintf(expected, sizeof expected, "%u", static_cast<unsigned>(Checksum(body)));
    if (sum == expected)
    {
        // The block alone: the body is the text. A block that kept the body
        // would carry it along wherever the block goes, in plain beside the
        // text's encrypted form.
        headers = text.substr(0, text.size() - body.size());
        text = body;
    }
    return true;
}

bool yahooMessage::SetHeadersAndText(const std::string& headers, const std::string& text)
{
    // The engine's block begins with the line break of an empty first line.
    std::string block = headers.compare(0, 2, "\r\n") == 0 ? headers.substr(2) : headers;
    const size_t blank = block.find("\r\n\r\n");
    if (blank != std::string::npos)
    {
        block.resize(blank + 4);
        // A block that proved an earlier text proves nothing about this one.
        while (FindMimeHeader(block, "YahooHeaderChecksum") >= 0)
            RemoveMimeHeader(block, "YahooHeaderChecksum");
    }
    if (block.find_first_not_of("\r\n") == std::string::npos)
    {
        // No header line to hide: the text goes in exactly as given. A
        // checksum line would turn a blank line the user typed into the end
        // of a block that a receiving instance cuts off.
        return SetText(text);
    }
    if (blank == std::string::npos)
    {
        LOG_MSG(LOG_ERROR, "yahooMessage::SetHeadersAndText(): header block without its blank "
                "line, text left unchanged\n");
        return false;
    }
    char sum[16];
    snprintf(sum, sizeof sum, "%u", static_cast<unsigned>(Checksum(text)));
    AddMimeHeader(block, std::string("YahooHeaderChecksum: ") + sum);
    return SetText(block + text);
}

void yahooMessage::StripControlHeaders()
{
    if (!IsTextMessage())
        return;
    if (GetKey(63).compare(0, MARKER_LENGTH, YAHOO_CONTROL_MARKER) == 0)
        SetKey(63, ";0");
}

bool yahooMessage::SetControlText(const std::string& text)
{
    if (!IsTextMessage())
        return false;
    return SetKey(63, YAHOO_CONTROL_MARKER + text);
}

// --- Builders --------------------------------------------------------------------

void yahooMessage::StartBuilt(uint16_t builtService, const unsigned char status[4])
{
    Clear();
    memcpy(header, YAHOO_MAGIC, 4);
    static const unsigned char version[4] = {0x00, 0x00, 0x00, 0x0A};
    memcpy(header + 4, version, 4);
    memcpy(header + 12, status, 4);
    service = builtService;
}

void yahooMessage::BuildControlMessage(const std::string& localUser, const std::string& peer,
                                       const std::string& controlText, bool)
{
    StartBuilt(YAHOO_SERVICE_NOTIFY, STATUS_CONTROL);
    AppendKey(5, peer);
    AppendKey(14, "");
    AppendKey(1, localUser);
    AppendKey(63, YAHOO_CONTROL_MARKER + controlText);
    AppendKey(13, "0");
    AppendKey(49, "IMVIRONMENT");
    AppendKey(64, "0");
    AppendKey(97, "1");
    AppendKey(1002, "1");
}

void yahooMessage::BuildTextMessage(const std::string& localUser, const std::string& peer,
                                    const std::string& text, bool flag)
{
    StartBuilt(YAHOO_SERVICE_MESSAGE, flag ? STATUS_CONTROL : STATUS_PLAIN);
    AppendKey(5, peer);
    AppendKey(14, text);
    AppendKey(1, localUser);
    if (!flag)
        AppendKey(4, localUser);
    AppendKey(63, ";0");
    AppendKey(64, "0");
    AppendKey(97, "1");
    AppendKey(1002, "1");
}

// --- Decoration ------------------------------------------------------------------

void yahooMessage::Colorize(int cryptoLevel)
{
    if (g_config != nullptr && !g_config->GetBoolParameter(NETWORK_YAHOO, PARAM_COLORIZE, true))
        return;
    std::string text;
    if (!GetText(text) || text.empty())
        return;
    int color = GetLevelColor(cryptoLevel);
    char hex[8];
    snprintf(hex, sizeof hex, "%.2x%.2x%.2x", (color >> 16) & 0xFF, (color >> 8) & 0xFF,
             color & 0xFF);
    // Terminal colour codes and fade tags already in the text would fight
    // with ours.
    ReplaceTags(text, "\033[", "m", "");
    ReplaceTags(text, "<FADE", ">", "");
    ReplaceTags(text, "</FADE", ">", "");
    SetText(std::string("<FADE #") + hex + ">" + text + "</FADE>");
}

void yahooMessage::ConvertNicks(seNickConverter*, bool, const std::string&)
{
}
