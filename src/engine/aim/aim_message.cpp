/*
 * Reads, edits and builds AIM frames on top of oscarFrame. aimMessage hands frame input and output
 * and text access to the frame, and for the engine's hooks it builds control and text ICBMs,
 * colours texts and forges an ICBM acknowledgement. The builders share AppendMessageDataTlv for
 * the message TLV. They set unusable when their input does not fit, and Write then refuses until
 * the next Read clears the flag.
 */
#include "engine/aim/aim_message.h"

#include <cstdio>

#include "tools/config.h"
#include "tools/log.h"
#include "tools/text.h"

namespace
{

// TLV 2 of a channel-1 text: the capabilities fragment, then the text
// fragment (character set 0) holding the given bytes.
bool AppendMessageDataTlv(std::string& out, const std::string& textArea)
{
    // The lengths are 16-bit. The TLV value is 7 fixed bytes, a 2-byte fragment length, 4 zero
    // bytes and the text, so t+13 bytes in all. A 10-byte text gives a TLV length of 23 and a
    // fragment length of 14, and a text over 65522 bytes is refused.
    const size_t t = textArea.size();
    if (t + 13 > 0xFFFF)
        return false;
    OscarAppendBE16(out, 2);
    OscarAppendBE16(out, t + 13);
    out.append("\x05\x01\x00\x01\x01\x01\x01", 7);
    OscarAppendBE16(out, t + 4);
    out.append(4, '\0');
    out += textArea;
    return true;
}

}  // namespace

std::string OscarChannel1Data(const char* tag, const std::string& from, const std::string& to,
                              const std::string& text, bool toServer)
{
    // The subtype is 6 toward the server and 7 toward the client. The header names to when going
    // to the server and from otherwise.
    std::string out = OscarIcbmHeader(tag, toServer ? 6 : 7, 1, toServer ? to : from, !toServer);
    if (out.empty() || !AppendMessageDataTlv(out, text))
        return std::string();
    return out;
}

aimMessage::aimMessage() : frame(false), unusable(false)
{
}

aimMessage::~aimMessage()
{
    frame.Reset();
}

bool aimMessage::Read(stSocket* socket, bool)
{
    // A freshly read frame clears the flag a failed builder left, so it can be written again.
    unusable = false;
    return frame.Read(socket);
}

bool aimMessage::Write(stSocket* socket, bool)
{
    if (unusable)
        return false;
    return frame.Write(socket);
}

void aimMessage::Dump()
{
    std::string text;
    bool haveText = !frame.GetData().empty() && GetText(text);
    frame.Dump(haveText, text);
}

bool aimMessage::IsSessionEnd()
{
    return false;
}

bool aimMessage::IsTextMessage()
{
    const uint16_t icbm = frame.GetIcbmChannel();
    return icbm == 1 || icbm == 2;
}

bool aimMessage::IsPeerLeaving()
{
    return frame.IsPeerLeaving();
}

bool aimMessage::IsServerRedirect()
{
    return frame.IsLoginRedirect();
}

void aimMessage::SetRedirectAddress(const std::string& hostPort)
{
    frame.SetTlvString(5, hostPort);
}

std::string aimMessage::GetRedirectAddress()
{
    return frame.GetTlvString(5);
}

bool aimMessage::GetText(std::string& text)
{
    return frame.GetMessageBytes(text, 0);
}

bool aimMessage::SetText(const std::string& text)
{
    return frame.SetMessageBytes(text);
}

bool aimMessage::GetHeadersAndText(std::string& headers, std::string& text)
{
    // Only OSCAR_TEXT_UNREADABLE counts as failure; a frame without a text still gives true.
    return frame.GetHeadersAndText(headers, text) != OSCAR_TEXT_UNREADABLE;
}

bool aimMessage::SetHeadersAndText(const std::string& headers, const std::string& text)
{
    // Lays out the text, a NUL, then the headers: "hi" with headers "X" becomes "hi\0X".
    return frame.SetMessageBytes(text + std::string(1, '\0') + headers);
}

void aimMessage::StripControlHeaders()
{
}

std::string aimMessage::GetLocalUser()
{
    return frame.GetLocalUser();
}

std::string aimMessage::GetPeerUser()
{
    return frame.GetPeerUser();
}

void aimMessage::BuildControlMessage(const std::string&, const std::string& peer,
                                     const std::string& controlText, bool)
{
    // Always goes toward the server (subtype 6); the local user and the flag are not used.
    std::string out = OscarIcbmHeader(frame.Tag(), 6, 1, peer, false);
    if (out.empty())
    {
        frame.Reset();
        unusable = true;
        return;
    }
    // An empty visible text: the whole control text lies behind the NUL.
    unusable = !AppendMessageDataTlv(out, std::string(1, '\0') + controlText) ||
               !frame.Build(OSCAR_CHANNEL_SNAC, out);
    if (unusable)
        LOG_MSG(LOG_ERROR, "AIM: control message of %u bytes for %s does not fit in a frame\n",
                static_cast<unsigned>(controlText.size()), peer.c_str());
}

void aimMessage::BuildTextMessage(const std::string& localUser, const std::string& peer,
                                  const std::string& text, bool toServer)
{
    std::string out = OscarChannel1Data(frame.Tag(), localUser, peer, text, toServer);
    unusable = out.empty() || !frame.Build(OSCAR_CHANNEL_SNAC, out);
}

void aimMessage::Colorize(int cryptoLevel)
{
    // Colouring stays on when the parameter is missing, and also when no configuration is loaded.
    if (g_config != nullptr && !g_config->GetBoolParameter(NETWORK_AIM, PARAM_COLORIZE, true))
        return;
    std::string text;
    if (!GetText(text))
        return;
    const int c = GetLevelColor(cryptoLevel);
    char replacement[64];
    // Each channel becomes two hex digits: 0x00FF00 gives color="#00ff00".
    snprintf(replacement, sizeof replacement, "<FONT back=\"#ffffff\" color=\"#%.2x%.2x%.2x\">",
             (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    const std::string before = text;
    ReplaceTags(text, "<FONT", ">", replacement);
    // The frame is rewritten only when a FONT tag was actually replaced.
    if (text != before)
        SetText(text);
}

bool aimMessage::MakeIcbmAck(const aimMessage& source)
{
    frame.Reset();
    const oscarFrame& s = source.frame;
    // Needs a SNAC-channel frame of 4/6 with at least 21 data bytes, because byte 20 is read next.
    if (s.GetChannel() != OSCAR_CHANNEL_SNAC || s.GetDataLength() <= 20 || !s.IsSnac(4, 6))
        return false;
    // Byte 20 is taken as a length. The copy keeps bytes 0 to 20 plus that many more, so a 5 there
    // gives 26 bytes.
    const int64_t end = static_cast<int64_t>(s.ByteAt(20)) + 21;
    if (end > s.GetDataLength())
        return false;
    std::string out = s.GetData().substr(0, static_cast<size_t>(end));
    // Byte 3 is the low byte of the SNAC subtype, and this turns 6 into 0x0C.
    out[3] = 0x0C;
    frame.Build(OSCAR_CHANNEL_SNAC, out);
    // Acknowledgements carry no TLVs of interest.
    unusable = false;
    return true;
}
