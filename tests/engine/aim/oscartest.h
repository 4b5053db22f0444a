// Test support for the OSCAR modules: hand-built FLAP frames, SNAC bodies and
// TLVs, connected loopback socket pairs, and frames loaded into messages.
#ifndef VORN_TESTS_ENGINE_AIM_OSCARTEST_H
#define VORN_TESTS_ENGINE_AIM_OSCARTEST_H

#include <cstdint>
#include <memory>
#include <string>

#include "tools/socket.h"

namespace oscartest {

inline std::string BE16(unsigned v)
{
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string LE16(unsigned v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

inline unsigned GetBE16(const std::string& s, size_t at)
{
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

inline unsigned GetLE16(const std::string& s, size_t at)
{
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

inline std::string Tlv(unsigned type, const std::string& value)
{
    return BE16(type) + BE16(static_cast<unsigned>(value.size())) + value;
}

// A whole frame: header (start byte, channel, sequence, length) and data.
inline std::string Flap(int channel, unsigned sequence, const std::string& data, char start = 0x2A)
{
    return std::string(1, start) + static_cast<char>(channel) + BE16(sequence) +
           BE16(static_cast<unsigned>(data.size())) + data;
}

// SNAC header with flags and request id 0, then the body.
inline std::string Snac(unsigned family, unsigned subtype, const std::string& body,
                        unsigned flags = 0)
{
    return BE16(family) + BE16(subtype) + BE16(flags) + std::string(4, '\0') + body;
}

// The ICBM header: cookie, ICBM channel, name; serverToClient adds the
// warning level and TLV count.
inline std::string Icbm(unsigned icbmChannel, const std::string& name, bool serverToClient)
{
    std::string out = std::string(8, 'C') + BE16(icbmChannel) +
                      static_cast<char>(name.size()) + name;
    if (serverToClient)
        out += std::string(4, '\0');
    return out;
}

// TLV 2 of a channel-1 text in the given character set (2: UTF-16BE).
inline std::string MessageData(const std::string& text, unsigned charset = 0)
{
    return Tlv(2, "\x05\x01" + BE16(1) + "\x01" + std::string("\x01\x01", 2) +
                      BE16(static_cast<unsigned>(text.size() + 4)) + BE16(charset) + BE16(0) + text);
}

// Texts in UTF-16BE, as clients send character set 2, and in UTF-8.
inline std::string Utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string(1, '\0') + c;
    return out;
}
const std::string PRIVET_UTF16("\x04\x1f\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42", 12);
const std::string PRIVET_UTF8("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
const std::string GRIN_UTF16("\xd8\x3d\xde\x00", 4);  // U+1F600, a surrogate pair
const std::string GRIN_UTF8("\xf0\x9f\x98\x80");

// The extended data block of a channel-2 text: header chunks, type, flags,
// status, priority, the counted text (its NUL included when given), then
// what follows (colours). count, when given, is written in place of the
// text's length.
inline std::string ExtendedBlock(const std::string& text, const std::string& after,
                                 unsigned type = 1, int count = -1)
{
    std::string chunk1 = LE16(8) + std::string(16, 'P') + std::string(2, '\0') + LE16(3) +
                         LE16(0) + std::string(1, '\0') + LE16(0xFFFF);
    std::string chunk2 = LE16(0xFFFF) + std::string(12, '\0');
    return LE16(27) + chunk1 + LE16(14) + chunk2 + static_cast<char>(type) + std::string(1, '\0') +
           LE16(0) + LE16(0) + LE16(count < 0 ? static_cast<unsigned>(text.size()) : count) + text +
           after;
}

// The plugin part that follows the message text in an ICQ plugin message:
// header, lengths, the plugin text and extra bytes after it.
inline std::string PluginPart(const std::string& pluginText, unsigned extra = 10)
{
    const unsigned m = static_cast<unsigned>(pluginText.size());
    return LE16(4) + "HEAD" + LE16(m + 4 + extra) + BE16(0) + LE16(m) + BE16(0) + pluginText +
           std::string(extra, 'e');
}

// The data of an ICQ acknowledgement (SNAC 4/0x000B) to or from name: reason,
// the two chunks, then the text fields with the counted text.
inline std::string AckLayout(const std::string& counted, unsigned type = 1,
                             const std::string& after = "", const std::string& name = "bob")
{
    std::string chunks = LE16(27) + std::string(27, 'a') + LE16(14) + std::string(14, 'b');
    return Snac(4, 0x0B, Icbm(2, name, false) + BE16(3) + chunks + static_cast<char>(type) +
                             std::string(1, '\0') + LE16(0) + LE16(0) +
                             LE16(static_cast<unsigned>(counted.size())) + counted + after);
}

// One fragment of a channel-1 message's data: id, version 1, length, and for
// a text fragment (id 1) its character set, subset and text.
inline std::string Fragment(unsigned id, const std::string& text, unsigned charset = 0)
{
    return std::string{static_cast<char>(id), '\x01'} +
           BE16(static_cast<unsigned>(text.size() + 4)) + BE16(charset) + BE16(0) + text;
}
// The capabilities fragment that opens a channel-1 message's data.
const std::string CAPABILITIES_FRAGMENT("\x05\x01\x00\x01\x01", 5);

// TLV 5 of a channel-2 text around an extended data block.
inline std::string Rendezvous(const std::string& block, const std::string& tail = std::string())
{
    std::string value = BE16(0) + std::string(8, 'K') + std::string(16, 'Q') + Tlv(0x0A, BE16(1)) +
                        Tlv(0x0F, "") + Tlv(0x2711, block) + tail;
    return Tlv(5, value);
}

// Colours (foreground, background) as clients put them after the text.
inline std::string Colours()
{
    return std::string("\x00\x00\x00\x00\xFF\xFF\xFF\x00", 8);
}

// What the network does with a message from one user to another: the data
// of the server-to-client form of a SNAC 4/6 frame's data, naming the sender;
// empty for anything else.
inline std::string Delivered(const std::string& data, const std::string& sender)
{
    if (data.size() <= 20 || GetBE16(data, 0) != 4 || GetBE16(data, 2) != 6)
        return std::string();
    const size_t n = static_cast<unsigned char>(data[20]);
    if (21 + n > data.size())
        return std::string();
    return BE16(4) + BE16(7) + data.substr(4, 16) + static_cast<char>(sender.size()) + sender +
           std::string(4, '\0') + data.substr(21 + n);
}

// A connected pair of loopback sockets, both in wait-all mode.
struct Loopback
{
    Loopback()
    {
        stServerSocket listener;
        if (!listener.Listen(stIPV4Address(0x7F000001, 0)))
            return;
        stIPV4Address local;
        listener.GetLocal(local);
        a.reset(new stSocket());
        a->SetTimeout(3);
        if (!a->Connect(stIPV4Address(0x7F000001, local.GetPort())))
            return;
        b = listener.Accept(3000);
        if (!b)
            return;
        a->SetFlags(ST_SOCKET_WAITALL);
        b->SetFlags(ST_SOCKET_WAITALL);
        b->SetTimeout(3);
    }
    bool Ok() const { return a && b; }
    bool Send(const std::string& bytes)
    {
        a->Write(bytes.data(), bytes.size());
        return !a->Error() && a->LastCount() == bytes.size();
    }
    // Reads n bytes from b's side written by the code under test on a.
    std::string Receive(stSocket& from, size_t n)
    {
        std::string out(n, '\0');
        from.Read(&out[0], n);
        out.resize(from.LastCount());
        return out;
    }

    std::unique_ptr<stSocket> a;
    std::unique_ptr<stSocket> b;
};

}  // namespace oscartest

#endif
