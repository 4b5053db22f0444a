/*
 * Carries one MSN protocol message as a command line plus, for MSG and QRY only, a payload whose
 * byte count is the line's fourth token. Read fills the line, the payload and fromServer; every
 * other method answers from or edits those three, picking tokens by command name and index. Edits
 * to the text or header block change only the payload, and Write rewrites the count token from the
 * actual payload before sending, so the count never needs updating by hand. The P2P and fault
 * checks work on the payload's header block and body as the MIME helpers split them.
 */
#include "engine/msn/msn_message.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/nickconverter.h"
#include "tools/config.h"
#include "tools/log.h"
#include "tools/mime.h"
#include "tools/socket.h"

namespace
{

const char* const P2P_CONTENT_TYPE = "application/x-msnmsgrp2p";
const char* const TYPING_CONTENT_TYPE = "text/x-msmsgscontrol";

// Every token of a line, with the same rules as GetLineParam: one pass, so
// that long status lines cost linear time.
std::vector<std::string> SplitLine(const std::string& line)
{
    // Consecutive blanks yield empty tokens, and ConvertNicks stops collecting client info at the
    // first empty one.
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;)
    {
        size_t blank = line.find(' ', start);
        if (blank == std::string::npos)
            break;
        tokens.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    // Only the last token goes through GetLineParam; the earlier ones end at a blank and are kept
    // as they are.
    tokens.push_back(GetLineParam(line.substr(start), 0));
    return tokens;
}

bool MsnFlag(int key)
{
    // With no configuration every MSN option counts as enabled.
    return !g_config || g_config->GetBoolParameter(NETWORK_MSN, key, true);
}

// Reads up to and including "\n", the whole line within one socket timeout.
// A line longer than the cap is refused: splitting it would turn its tail into
// a command of its own.
bool ReadCommandLine(stSocket* socket, std::string& text)
{
    text.clear();
    stSocketDeadline deadline(*socket);
    std::string piece;
    for (;;)
    {
        // Takes up to 1,024 bytes per call and never anything past the "\n".
        if (!ReadLine(*socket, piece) || piece.empty())
            return false;
        text += piece;
        const bool complete = text.back() == '\n';
        // A finished line of exactly MSN_MAX_LINE_LENGTH bytes passes, but an unfinished one that
        // reaches the cap is refused, since its end could only push it past.
        if (text.size() > MSN_MAX_LINE_LENGTH || (!complete && text.size() >= MSN_MAX_LINE_LENGTH))
        {
            LOG_MSG(LOG_ERROR, "msnMessage::Read(): command line longer than %u bytes, closing\n",
                    static_cast<unsigned>(MSN_MAX_LINE_LENGTH));
            return false;
        }
        if (complete)
            return true;
    }
}

}  // namespace

msnMessage::msnMessage() : fromServer(false)
{
}

msnMessage::~msnMessage() = default;

std::string msnMessage::GetParam(int index) const
{
    return GetLineParam(line, index);
}

void msnMessage::SetParam(int index, const std::string& value)
{
    SetLineParam(line, index, value);
}

bool msnMessage::IsCommand(const char* name) const
{
    return name && GetLineParam(line, 0) == name;
}

void msnMessage::SetCommandLine(const std::string& text)
{
    line = text;
}

void msnMessage::LowerCase(std::string& text)
{
    MsnLowerCase(text);
}

int msnMessage::GetPayloadLength() const
{
    if (!IsCommand("MSG") && !IsCommand("QRY"))
        return 0;
    // Other commands carry no payload, so 0 here means "read no payload" and not "an empty one".
    return ParseMsnLength(GetParam(3));
}

void msnMessage::UpdatePayloadLength()
{
    if (!IsCommand("MSG") && !IsCommand("QRY"))
        return;
    char number[16];
    // Sixteen bytes hold any int in decimal. For example, the placeholder "XXX" of a built message
    // becomes "142" for a 142-byte payload.
    snprintf(number, sizeof number, "%d", static_cast<int>(payload.GetLength()));
    SetParam(3, number);
}

bool msnMessage::Read(stSocket* socket, bool fromClient)
{
    if (!socket || !ReadCommandLine(socket, line))
        return false;
    // Later questions such as IsPeerLeaving and GetLocalUser depend on the direction recorded
    // here.
    fromServer = !fromClient;

    int length = GetPayloadLength();
    // A parse failure that yields a negative value is caught by the range check below rather than
    // being taken as no payload.
    if (length != 0)
    {
        // Checked before anything is allocated: the length comes from the peer.
        if (length < 0 || length > MSN_MAX_PAYLOAD_LENGTH)
        {
            LOG_MSG(LOG_ERROR, "msnMessage::Read(): bad payload length %d (limit %d), closing\n",
                    length, MSN_MAX_PAYLOAD_LENGTH);
            return false;
        }
        payload.Allocate(static_cast<unsigned>(length));
        if (!ReadExactly(*socket, payload.GetData(), static_cast<size_t>(length)))
            return false;
    }
    else
        payload.Clear();
    return true;
}

bool msnMessage::Write(stSocket* socket, bool /*toServer*/)
{
    if (!socket)
        return false;
    // This runs first so that a text changed by SetText or SetHeadersAndText goes out with a
    // matching count.
    UpdatePayloadLength();
    std::string buffer = line;
    if (!payload.IsEmpty())
        buffer.append(reinterpret_cast<const char*>(payload.GetData()), payload.GetLength());
    // Line and payload are joined into one buffer and sent in a single WriteExactly call.
    return WriteExactly(*socket, buffer.data(), buffer.size());
}

void msnMessage::Dump()
{
    LOG_MSG(LOG_MESSAGE_HEADER, "MSN Command: %s", line.c_str());
    if (!payload.IsEmpty())
        LOG_HEXDUMP(LOG_MESSAGE_DATA, payload.GetData(), payload.GetLength(), true);
    LOG_MSG(LOG_MESSAGE_DATA, "\n");
}

bool msnMessage::IsSessionEnd()
{
    // BYE from the server only means that the peer left (see IsPeerLeaving); only a client's BYE
    // ends the session.
    return IsCommand("OUT") || IsCommand("OTH") || IsCommand("SSD") ||
           (!fromServer && IsCommand("BYE"));
}

std::string msnMessage::GetContentType() const
{
    return GetMimeHeader(payload.GetHeader(), "Content-Type");
}

bool msnMessage::IsTextMessage()
{
    if (!IsCommand("MSG"))
        return false;
    std::string type = GetContentType();
    // Peer-to-peer frames and typing notices are MSG commands too, but they carry no conversation
    // text.
    return !type.empty() && type != P2P_CONTENT_TYPE && type != TYPING_CONTENT_TYPE;
}

bool msnMessage::IsPeerLeaving()
{
    return fromServer && (IsCommand("BYE") || IsCommand("FLN"));
}

bool msnMessage::NeedsCrypt()
{
    // This is wider than IsTextMessage: every MSG, including P2P frames and typing notices,
    // reaches the crypt hook.
    return IsPeerLeaving() || IsCommand("MSG");
}

bool msnMessage::IsServerRedirect()
{
    // Switchboard redirects ("XFR … SB" and RNG) are not server redirects; IsSwitchboardRedirect
    // reports them.
    return IsCommand("XFR") && GetParam(2) == "NS";
}

std::string msnMessage::GetRedirectAddress()
{
    if (IsCommand("XFR"))
        return GetParam(3);
    if (IsCommand("RNG"))
        return GetParam(2);
    return "";
}

void msnMessage::SetRedirectAddress(const std::string& hostPort)
{
    if (IsCommand("XFR"))
    {
        // This is read before the address is replaced, although token 2 is not changed by it.
        bool notification = GetParam(2) == "NS";
        SetParam(3, hostPort);
        // The second address of a notification-server redirect is only one
        // when it looks like one; other tokens there must survive.
        if (notification && IsHostPortAddress(GetParam(5)))
            SetParam(5, hostPort);
    }
    else if (IsCommand("RNG"))
        SetParam(2, hostPort);
}

bool msnMessage::GetText(std::string& text)
{
    // This always succeeds, and a message with no payload gives an empty text.
    text = payload.GetBody().ToString();
    return true;
}

bool msnMessage::SetText(const std::string& text)
{
    // The existing header block is kept, and the length limit in SetHeadersAndText applies.
    return SetHeadersAndText(payload.GetHeader(), text);
}

bool msnMessage::GetHeadersAndText(std::string& headers, std::string& text)
{
    headers = payload.GetHeader();
    return GetText(text);
}

bool msnMessage::SetHeadersAndText(const std::string& headers, const std::string& text)
{
    stDataBuffer updated(headers);
    updated.SetBody(stDataBuffer(text));
    // A payload that every reader of it (ours included) refuses would end
    // the receiving side's session instead of delivering the text.
    if (updated.GetLength() > static_cast<uint32_t>(MSN_MAX_PAYLOAD_LENGTH))
    {
        LOG_MSG(LOG_ERROR, "msnMessage: a payload of %u bytes is longer than %d, text not set\n",
                static_cast<unsigned>(updated.GetLength()), MSN_MAX_PAYLOAD_LENGTH);
        return false;
    }
    // The payload is replaced only after the check passes, so a refused text leaves the message as
    // it was.
    payload = updated;
    return true;
}

void msnMessage::StripControlHeaders()
{
    std::string headers = payload.GetHeader();
    // With no readable header block there is nothing to strip, and the payload is left untouched.
    if (headers.empty())
        return;
    RemoveMimeHeader(headers, "KeyNum");
    RemoveMimeHeader(headers, "Via");
    payload.SetHeader(headers);
}

std::string msnMessage::GetLocalUser()
{
    std::string user;
    if (fromServer)
    {
        // From the server, only a successful USR ("USR n OK user …") names the local user.
        if (IsCommand("USR") && GetParam(2) == "OK")
            user = GetParam(3);
    }
    else if (IsCommand("USR") || IsCommand("ANS"))
        user = GetParam(2);
    // Users are lowercased so that they compare equal to cookie keys and to converter entries
    // whatever case the peer used.
    LowerCase(user);
    return user;
}

std::string msnMessage::GetPeerUser()
{
    std::string user;
    if (fromServer)
    {
        if (IsCommand("IRO"))
            user = GetParam(4);
        else if (IsCommand("MSG") || IsCommand("QRY") || IsCommand("JOI") || IsCommand("FLN") ||
                 IsCommand("BYE"))
            user = GetParam(1);
    }
    else if (IsCommand("CAL"))
        user = GetParam(2);
    LowerCase(user);
    return user;
}

void msnMessage::BuildControlMessage(const std::string& /*localUser*/, const std::string& /*peer*/,
                                     const std::string& controlText, bool /*flag*/)
{
    // Unacknowledged: the control text must not make the server answer.
    line = "MSG 0 N XXX\r\n";
    // The count token "XXX" is only a placeholder; Write replaces it with the payload length.
    payload = stDataBuffer(controlText);
    // The message is marked as client-side, so direction checks treat it as going to the server.
    fromServer = false;
}

void msnMessage::BuildTextMessage(const std::string& localUser, const std::string& peer,
                                  const std::string& text, bool flag)
{
    BuildControlMessage(localUser, peer,
                        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "X-MMS-IM-Format: FN=MS%20Sans%20Serif; EF=; CO=0000dc; CS=0; PF=0\r\n\r\n" +
                            text,
                        flag);
    // Without flag the line takes the shape of a server MSG: the sender (or "none" when there is
    // no local user), a nickname and the count.
    if (!flag)
        line = "MSG " + (localUser.empty() ? std::string("none") : localUser) + " Vorn XXX\r\n";
}

void msnMessage::Colorize(int cryptoLevel)
{
    if (!MsnFlag(PARAM_COLORIZE))
        return;
    std::string headers = payload.GetHeader();
    if (headers.empty())
        return;

    // The client reads the colour with blue in the high byte.
    unsigned long color = static_cast<unsigned long>(GetLevelColor(cryptoLevel)) & 0xffffff;
    // Red and blue bytes are swapped: the configured 0x112233 becomes 0x332211 and is written as
    // "CO=332211", padded to six hex digits.
    unsigned long swapped = ((color & 0xff) << 16) | (color & 0xff00) | ((color >> 16) & 0xff);
    char value[96];
    snprintf(value, sizeof value, "FN=MS%%20Sans%%20Serif; EF=; CO=%.6lx; CS=0; PF=0", swapped);

    // An existing format header is overwritten. One is added only to a text/plain payload, and any
    // other payload keeps its headers unchanged.
    if (FindMimeHeader(headers, "X-MMS-IM-Format") >= 0)
        SetMimeHeader(headers, "X-MMS-IM-Format", value);
    else if (GetMimeHeader(headers, "Content-Type").compare(0, 10, "text/plain") == 0)
        AddMimeHeader(headers, std::string("X-MMS-IM-Format: ") + value);
    else
        return;
    payload.SetHeader(headers);
}

void msnMessage::ConvertNicks(seNickConverter* converter, bool toServer,
                              const std::string& localUser)
{
    if (!converter)
        return;

    const std::string command = GetParam(0);
    // e is the index of the contact's address token, and the nickname follows at e + 1. A MSG
    // going to the server names no contact, so it is skipped.
    int e = -1;
    if (command == "LST")
        e = 6;
    else if (command == "ILN")
        e = 3;
    else if (command == "ADD")
        e = toServer ? 3 : 4;
    else if (command == "REA")
        e = toServer ? 2 : 3;
    else if (command == "NLN")
        e = 2;
    else if (command == "MSG")
        e = toServer ? -1 : 1;
    else if (command == "JOI" || command == "FLN")
        e = 1;
    else if (command == "RNG")
        e = 5;
    else if (command == "IRO")
        e = 4;
    if (e < 0)
        return;

    std::vector<std::string> tokens = SplitLine(line);
    auto token = [&tokens](int i) { return i < static_cast<int>(tokens.size()) ? tokens[i] : std::string(); };

    std::string address = token(e);
    // Tokens without '@' are not contact addresses, for example a list entry that names a group.
    if (address.empty() || address.find('@') == std::string::npos)
        return;
    LowerCase(address);
    // The local user's own nickname is never decorated.
    if (address == localUser)
        return;

    if (command == "ILN" || command == "NLN")
    {
        // ILN carries a transaction id before the status, while NLN does not, so every index is
        // one lower for NLN.
        int statusIndex = command == "ILN" ? 2 : 1;
        int infoIndex = command == "ILN" ? 5 : 4;
        std::string info;
        // Every token from the info index up to the first empty one is joined, each with a leading
        // blank.
        for (int i = infoIndex; !token(i).empty(); ++i)
            info += " " + token(i);
        converter->SetStatus(address, token(statusIndex));
        converter->SetClientInfo(address, info);
    }
    else if (command == "FLN")
    {
        // An offline contact must not be announced online again when its
        // prefix changes later.
        converter->SetStatus(address, "");
        return;
    }

    std::string nick = token(e + 1);
    if (nick.empty())
        return;

    const bool customNicks = MsnFlag(PARAM_CUSTOMNICKS);
    const bool prefixes = MsnFlag(PARAM_PREFIXES);
    std::string replacement;
    if (toServer)
    {
        // Going to the server, a decorated nickname is put back to what the server last sent; if
        // nothing is recorded, it stays unchanged.
        if (!converter->GetServerNick(address, replacement))
            return;
    }
    else
    {
        // The server's own nickname is recorded before decorating, so that a later message to the
        // server can restore it.
        converter->SetServerNick(address, nick);
        if (!customNicks || !converter->GetDecoratedNick(address, replacement))
        {
            std::string prefix;
            if (!converter->GetPrefix(address, prefix))
                return;
            // If neither a custom nickname nor a prefix is known, the nickname is left as the
            // server sent it.
            replacement = prefix + nick;
        }
    }
    // If both options are off, the converter is still updated but the line is not changed.
    if (customNicks || prefixes)
        SetParam(e + 1, replacement);
}

bool msnMessage::IsSwitchboardRedirect() const
{
    return (IsCommand("XFR") && GetParam(2) == "SB") || IsCommand("RNG");
}

bool msnMessage::IsP2PMessage() const
{
    return IsCommand("MSG") && GetContentType() == P2P_CONTENT_TYPE;
}

std::string msnMessage::GetCKI() const
{
    // The cookie sits at a different index for each command: token 5 of a switchboard XFR, token 3
    // of USR and ANS, and token 4 of RNG.
    if (IsCommand("XFR") && GetParam(2) == "SB")
        return GetParam(5);
    if (IsCommand("USR") || IsCommand("ANS"))
        return GetParam(3);
    if (IsCommand("RNG"))
        return GetParam(4);
    return "";
}

// The result is a reason for rejecting the payload, or null when none of the checks below finds a
// fault.
const char* msnMessage::GetPayloadFault() const
{
    const std::string block = payload.GetHeader();
    if (block.empty())
        return "its header block cannot be read";
    // A lone CR or LF ends a line for some readers and not for others.
    for (size_t i = 0; i < block.size(); ++i)
    {
        if ((block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) ||
            (block[i] == '\r' && (i + 1 == block.size() || block[i + 1] != '\n')))
            return "its header block cannot be read";
    }

    // Header names are matched with regard to case here, but a client may
    // read them without: every spelling counts toward "more than one".
    int contentTypes = 0;
    for (size_t start = 0; start < block.size();)
    {
        size_t end = block.find("\r\n", start);
        if (end == std::string::npos)
            end = block.size();
        const std::string headerLine = block.substr(start, end - start);
        start = end + 2;
        size_t colon = headerLine.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = headerLine.substr(0, colon);
        // Trailing blanks are trimmed and case folded, so "Content-Type" and "content-type :" both
        // count toward the total of 2.
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        MsnLowerCase(name);
        if (name == "content-type")
            ++contentTypes;
    }
    if (contentTypes > 1)
        return "it has more than one Content-Type";
    const std::string type = GetContentType();
    if (type.empty())
        return "it has no Content-Type";

    const stDataBuffer body = payload.GetBody();
    if (type == TYPING_CONTENT_TYPE)
    {
        const unsigned char* bytes = body.GetData();
        for (unsigned i = 0; i < body.GetLength(); ++i)
        {
            // A typing notice may carry only line breaks, and any other byte is refused.
            if (bytes[i] != '\r' && bytes[i] != '\n')
                return "its typing notice carries a text";
        }
    }
    else if (type == P2P_CONTENT_TYPE && !IsValidP2PFrame(body.GetData(), body.GetLength()))
        return "its peer-to-peer frame cannot be split";
    return nullptr;
}

bool msnMessage::SplitP2P(std::string& headers, stDataBuffer& data,
                          unsigned char* frameHeader) const
{
    // The Content-Type is checked on the raw header block; a block that fails this or holds an
    // invalid frame yields false with the outputs left untouched.
    std::string block = payload.GetHeader();
    if (GetMimeHeader(block, "Content-Type") != P2P_CONTENT_TYPE)
        return false;
    stDataBuffer body = payload.GetBody();
    uint32_t length = 0;
    if (!IsValidP2PFrame(body.GetData(), body.GetLength(), &length))
        return false;
    headers = block;
    // frameHeader must have room for MSN_P2P_HEADER_SIZE bytes; a null pointer skips the copy.
    if (frameHeader)
        memcpy(frameHeader, body.GetData(), MSN_P2P_HEADER_SIZE);
    // The data is the frame's length field worth of bytes that follow the binary header, not
    // necessarily all of the rest of the body.
    data.Set(body.GetData() + MSN_P2P_HEADER_SIZE, length, true);
    return true;
}

bool msnMessage::RebuildP2P(const std::string& headers, const stDataBuffer& data)
{
    if (GetContentType() != P2P_CONTENT_TYPE)
        return false;
    stDataBuffer body = payload.GetBody();
    // The new frame is built on the old frame's binary header, so that header must still be valid.
    if (!IsValidP2PFrame(body.GetData(), body.GetLength()))
        return false;
    std::string frame =
        RebuildP2PFrame(body.GetData(), body.GetLength(), data.GetData(), data.GetLength());
    payload.SetBody(stDataBuffer(frame));
    payload.SetHeader(headers);
    return true;
}
