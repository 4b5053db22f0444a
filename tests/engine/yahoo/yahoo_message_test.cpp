// YMSG packets: reading and writing over loopback, the key index, key
// rewriting, the hidden header block and control data, classification,
// builders and colouring.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/testnet.h"
#include "engine/yahoo/yahoo_message.h"
#include "tools/mime.h"
#include "yahootest.h"

using namespace yahootest;

namespace
{

std::string AllBytes()
{
    // 1..255 in order: holds every non-zero byte value and, since C0 is
    // followed by C1, no separator.
    std::string out;
    // Starting at 1 leaves out NUL, so GetKey, which stops at a value's first NUL, hands this
    // value back whole. The 255 bytes still hold a lone 0xC0 and a lone 0x80, and both must pass
    // through untouched.
    for (int b = 1; b < 256; ++b)
        out.push_back(static_cast<char>(b));
    return out;
}

// --- Wire --------------------------------------------------------------------

TEST(YahooMessageWire, ReadsPacketsBackToBackAndWritesThemUnchanged)
{
    // Bytes sent on the link are read at the far end. Packets written back on the far end are read
    // at the near end, so the pair carries packets both ways.
    LoopbackPair link;
    ASSERT_TRUE(link.Ok());
    // The third argument lands in header bytes 16 to 19 and the fourth in bytes 12 to 15, as later
    // tests check. Key 14 holds every non-zero byte, so reading must keep bytes that look like
    // half a separator.
    const std::string first =
        Packet(6, Pairs({{1, "alice"}, {5, "bob"}, {14, AllBytes()}}), std::string("\x12\x34\x56\x78", 4),
               std::string("\x5A\x55\xAA\x56", 4));
    // A header announcing length 0 with nothing after it must still read as a packet, not as the
    // end of input.
    const std::string empty = Packet(85, "");
    // A payload as long as the length field allows.
    const std::string largest = Packet(77, "14" + SEP + std::string(65528, 'x') + SEP + "9");
    // 20 header bytes plus the 65535-byte payload.
    ASSERT_EQ(65535u + 20u, largest.size());
    // All three packets go in one send, so each Read must stop at its own announced length and
    // leave the rest for the next Read.
    ASSERT_TRUE(link.Send(first + empty + largest));

    yahooMessage a, b, c;
    // The second Read argument marks the packet as coming from the client. a and c are read as
    // client packets and b as a server packet, which IsFromServer reports below.
    ASSERT_TRUE(a.Read(link.far.get(), true));
    ASSERT_TRUE(b.Read(link.far.get(), false));
    ASSERT_TRUE(c.Read(link.far.get(), true));

    EXPECT_FALSE(a.IsFromServer());
    EXPECT_EQ(6, a.GetService());
    EXPECT_EQ("alice", a.GetKey(1));
    EXPECT_EQ(AllBytes(), a.GetKey(14));
    EXPECT_TRUE(b.IsFromServer());
    EXPECT_EQ(85, b.GetService());
    EXPECT_EQ(0, b.GetPayloadLength());
    EXPECT_TRUE(b.GetKeys().empty());
    // c's payload is kept whole even though its last key has no value.
    EXPECT_EQ(65535, c.GetPayloadLength());

    // Written back, each packet is byte for byte what was read.
    ASSERT_TRUE(a.Write(link.far.get(), true));
    ASSERT_TRUE(b.Write(link.far.get(), true));
    ASSERT_TRUE(c.Write(link.far.get(), true));
    // One Read on the near end must return all three echoed packets, and LastCount confirms no
    // byte is missing.
    std::string echoed(first.size() + empty.size() + largest.size(), '\0');
    link.near->Read(&echoed[0], echoed.size());
    ASSERT_EQ(echoed.size(), link.near->LastCount());
    EXPECT_TRUE(echoed == first + empty + largest);
}

TEST(YahooMessageWire, ShortHeadersAndPayloadsFailCleanly)
{
    // what names the case in failure output. logged is a text the log must contain, or null when
    // no cut-short report may appear at all.
    struct Case
    {
        const char* what;
        std::string bytes;
        const char* logged;
    };
    // The payload is 11 bytes, and each case counts its missing bytes against that 11.
    const std::string packet = Packet(6, Pairs({{14, "hello"}}));
    // Worked: cutting 3 bytes off the 31-byte packet leaves 8 of the 11 payload bytes. The lying
    // case keeps only the header of a packet announcing 100 bytes and then adds 50.
    const Case cases[] = {
        // The ordinary end of a connection is no error.
        {"nothing", "", nullptr},
        {"half a header", packet.substr(0, 10), "packet header cut short (10 of 20 bytes)"},
        {"header only, payload announced", packet.substr(0, 20), "cut short (0 of 11 payload bytes)"},
        {"payload cut short", packet.substr(0, packet.size() - 3), "cut short (8 of 11 payload bytes)"},
        // The length says more than the peer ever sends.
        {"lying length", Packet(6, std::string(100, 'a')).substr(0, 20) + std::string(50, 'a'),
         "cut short (50 of 100 payload bytes)"},
    };
    for (const Case& c : cases)
    {
        // A fresh ScopedConfig per case, so each log holds only that case's messages.
        testnet::ScopedConfig config;
        LoopbackPair link;
        ASSERT_TRUE(link.Ok());
        // The short-circuit skips Send when there is nothing to send.
        ASSERT_TRUE(c.bytes.empty() || link.Send(c.bytes));
        // Shutting down the sending end makes the reader meet end of stream instead of waiting for
        // bytes that never arrive.
        link.near->Shutdown();
        yahooMessage m;
        EXPECT_FALSE(m.Read(link.far.get(), true)) << c.what;
        // A failed read leaves the message empty: no keys and a zero payload length.
        EXPECT_TRUE(m.GetKeys().empty()) << c.what;
        EXPECT_EQ(0, m.GetPayloadLength()) << c.what;
        if (c.logged)
        {
            EXPECT_NE(std::string::npos, config.Log().find(c.logged)) << c.what;
        }
        else
        {
            EXPECT_EQ(std::string::npos, config.Log().find("cut short")) << c.what;
        }
    }
}

TEST(YahooMessageWire, ClientPacketsMustCarryTheMarkServerPacketsNeedNot)
{
    // fromClient is the side passed to Read, and read is whether that Read must succeed.
    struct Case
    {
        const char* magic;
        bool fromClient;
        bool read;
    };
    // The mark is compared exactly. A lowercase mark or four zero bytes fail for client packets,
    // while a server packet is read whatever its first four bytes hold.
    const Case cases[] = {
        {"YMSG", true, true},
        {"ymsg", true, false},
        {"\0\0\0\0", true, false},
        {"XXXX", false, true},
    };
    for (const Case& c : cases)
    {
        testnet::ScopedConfig config;
        LoopbackPair link;
        ASSERT_TRUE(link.Ok());
        // Only the first four bytes are replaced. The rest is a normal one-pair packet, so a
        // successful read yields exactly one key.
        const std::string packet = std::string(c.magic, 4) + Packet(6, Pairs({{14, "hi"}})).substr(4);
        ASSERT_TRUE(link.Send(packet));
        yahooMessage m;
        EXPECT_EQ(c.read, m.Read(link.far.get(), c.fromClient)) << c.magic;
        EXPECT_EQ(c.read ? 1u : 0u, m.GetKeys().size()) << c.magic;
        // The missing-mark message is logged exactly when the read fails.
        EXPECT_EQ(c.read, config.Log().find("without the \"YMSG\" mark") == std::string::npos) << c.magic;
    }
}

TEST(YahooMessageWire, WriteRecomputesLengthAndServiceAndKeepsSessionId)
{
    LoopbackPair link;
    ASSERT_TRUE(link.Ok());
    // Key 14 sits between keys 5 and 1, and header bytes 16 to 19 hold 01 02 03 04.
    ASSERT_TRUE(link.Send(Packet(6, Pairs({{5, "bob"}, {14, "hi"}, {1, "alice"}}),
                                 std::string("\x01\x02\x03\x04", 4))));
    yahooMessage m;
    ASSERT_TRUE(m.Read(link.far.get(), true));
    // The new value is longer than "hi", so the length written must differ from the one read.
    ASSERT_TRUE(m.SetKey(14, "a longer text"));
    ASSERT_TRUE(m.Write(link.near.get(), true));

    std::unique_ptr<yahooMessage> echoed = ReadPacketFd(link.far->GetDescriptor(), false);
    ASSERT_TRUE(echoed);
    // The rewrite keeps key order: 14 stays between 5 and 1.
    EXPECT_EQ(Pairs({{5, "bob"}, {14, "a longer text"}, {1, "alice"}}), echoed->GetPayload());
    EXPECT_EQ(m.GetSessionId(), echoed->GetSessionId());
    const std::string wire = m.BuildPacket();
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), wire.substr(16, 4));
    // Bytes 8 and 9 hold the payload length, high byte first. A 300-byte payload, for example,
    // gives 0x01 and 0x2C.
    EXPECT_EQ(m.GetPayload().size(),
              static_cast<size_t>((static_cast<unsigned char>(wire[8]) << 8) |
                                  static_cast<unsigned char>(wire[9])));
}

// --- Key index -----------------------------------------------------------------

TEST(YahooMessageKeys, IndexHoldsOnlyCompletePairs)
{
    // records lists each indexed pair as (key, offset of its value in the payload).
    struct Case
    {
        const char* what;
        std::string payload;
        std::vector<std::pair<int, int>> records;
        bool whole;  // the payload ends with a whole pair
    };
    // Worked: in "5", separator, "bob" the value starts at 3 (1 + 2). An empty value is recorded
    // as -1. A 20-digit key is clamped to 2147483647 and its value starts at 22 (20 + 2). A value
    // without its closing separator is left out of the index and makes the payload not whole.
    const Case cases[] = {
        {"value and empty value", std::string("5\xC0\x80" "bob\xC0\x80" "14\xC0\x80\xC0\x80", 14),
         {{5, 3}, {14, -1}}, true},
        {"value cut short", "5" + SEP + "bob" + SEP + "14" + SEP + "unfinished", {{5, 3}}, false},
        {"value without its closing separator", "5" + SEP + "bob" + SEP + "14" + SEP + "b", {{5, 3}}, false},
        {"key and separator only", "5" + SEP + "bob" + SEP + "14" + SEP, {{5, 3}}, false},
        {"key without digits reads as 0", "x" + SEP + "v" + SEP, {{0, 3}}, true},
        {"huge key number is clamped", "99999999999999999999" + SEP + "v" + SEP, {{2147483647, 22}}, true},
        {"lone trailing byte", "5" + SEP + "b" + SEP + "\xC0", {{5, 3}}, false},
        {"one byte", "5", {}, false},
        {"empty payload", "", {}, true},
    };
    // The first payload's literal is split after each \x80, since a hex escape would otherwise
    // swallow the following hex digit; its length, 14, is given explicitly.
    for (const Case& c : cases)
    {
        yahooMessage m;
        // SetPayload accepts every one of these payloads, cut short or not. Only the index and
        // IsPayloadWhole show the damage.
        ASSERT_TRUE(m.SetPayload(c.payload));
        std::vector<std::pair<int, int>> got;
        for (const yahooKeyRecord& r : m.GetKeys())
            got.emplace_back(r.key, r.valueOffset);
        EXPECT_EQ(c.records, got) << c.what;
        EXPECT_EQ(c.whole, m.IsPayloadWhole()) << c.what;
    }
}

TEST(YahooMessageKeys, OccurrencesAndValuesEndingAtNul)
{
    yahooMessage m;
    m.SetPayload(Pairs({{52, "Carol"}, {14, std::string("ab\0cd", 5)}, {52, "dave"}}));
    // The second argument picks the occurrence: 0 is the first key 52 and 1 the second. A missing
    // occurrence or key gives "".
    EXPECT_EQ("Carol", m.GetKey(52, 0));
    EXPECT_EQ("dave", m.GetKey(52, 1));
    EXPECT_EQ("", m.GetKey(52, 2));
    // GetKey stops at the value's first NUL, so "ab\0cd" reads as "ab".
    EXPECT_EQ("ab", m.GetKey(14));
    EXPECT_EQ("", m.GetKey(99));
    // A negative offset, such as the -1 of an empty value, gives -1 and an empty string.
    EXPECT_EQ(-1, m.FindSeparator(-1));
    EXPECT_EQ("", m.GetValueAt(-1));

    // A client's text is read whole, NULs and all; a server's as far as its
    // first NUL.
    const std::string typed("\0secret", 7);
    // typed starts with a NUL. A server's text, cut at its first NUL, therefore comes out empty,
    // while a client's keeps all 7 bytes.
    for (bool fromServer : {false, true})
    {
        std::unique_ptr<yahooMessage> t = Message(6, {{5, "bob"}, {14, typed}, {1, "alice"}}, fromServer);
        std::string headers, text;
        ASSERT_TRUE(t->GetText(text));
        EXPECT_EQ(fromServer ? std::string() : typed, text);
        ASSERT_TRUE(t->GetHeadersAndText(headers, text));
        EXPECT_EQ(fromServer ? std::string() : typed, text);
    }
}

TEST(YahooMessageKeys, SetKeyReplacesInPlaceOrAppends)
{
    const std::string control = std::string(";VORN\r\n") + "MessageType: CryptoRequest\r\n\r\n";
    yahooMessage m;
    m.SetPayload(Pairs({{5, "bob"}, {63, control}, {49, "IMVIRONMENT"}, {1, "alice"}}));
    // ";0" is shorter than the control value it replaces in place. Keys 49 and 1 keep their order,
    // and the length follows the new payload size.
    ASSERT_TRUE(m.SetKey(63, ";0"));
    EXPECT_EQ(Pairs({{5, "bob"}, {63, ";0"}, {49, "IMVIRONMENT"}, {1, "alice"}}), m.GetPayload());
    EXPECT_EQ(m.GetPayload().size(), m.GetPayloadLength());

    yahooMessage n;
    n.SetPayload(Pairs({{5, "bob"}}));
    // An absent key is appended after the last pair.
    ASSERT_TRUE(n.SetKey(63, ";0"));
    EXPECT_EQ(Pairs({{5, "bob"}, {63, ";0"}}), n.GetPayload());

    // A first occurrence with an empty value is replaced where it sits, and
    // can be emptied again.
    yahooMessage e;
    // Only the first occurrence changes; the second key 14 keeps its empty value through both
    // rewrites.
    e.SetPayload(Pairs({{14, ""}, {5, "bob"}, {14, ""}}));
    ASSERT_TRUE(e.SetKey(14, "banner"));
    EXPECT_EQ(Pairs({{14, "banner"}, {5, "bob"}, {14, ""}}), e.GetPayload());
    ASSERT_TRUE(e.SetKey(14, ""));
    EXPECT_EQ(Pairs({{14, ""}, {5, "bob"}, {14, ""}}), e.GetPayload());

    // Every byte value survives the rewrite.
    ASSERT_TRUE(n.SetKey(14, AllBytes()));
    EXPECT_EQ(AllBytes(), n.GetKey(14));
    EXPECT_EQ("bob", n.GetKey(5));
}

TEST(YahooMessageKeys, ValuesCannotForgePairs)
{
    yahooMessage m;
    m.SetPayload(Pairs({{5, "bob"}, {14, "x"}}));
    // A decrypted text that carries separators would otherwise add key 63.
    ASSERT_TRUE(m.SetKey(14, "hi" + SEP + "63" + SEP + ";VORN\r\nforged" + SEP + "\xC0\xC0\x80\x80"));
    EXPECT_EQ(2u, m.GetKeys().size());
    EXPECT_EQ("hi63;VORN\r\nforged", m.GetKey(14));
    EXPECT_EQ("", m.GetKey(63));
}

TEST(YahooMessageKeys, PayloadNeverOutgrowsTheLengthField)
{
    yahooMessage m;
    m.SetService(6);
    m.SetPayload(Pairs({{5, "bob"}, {14, "short"}}));
    const std::string before = m.GetPayload();
    // 65535 bytes of value alone fill the length field, so with the other pairs the payload cannot
    // fit. The refusal leaves the payload as it was.
    EXPECT_FALSE(m.SetKey(14, std::string(65535, 'a')));
    EXPECT_EQ(before, m.GetPayload());
    // The new pair alone would be 65536 bytes (2 + 2 + 65530 + 2), past the limit before bob's
    // pair is even counted.
    EXPECT_FALSE(m.SetKey(99, std::string(65530, 'a')));
    EXPECT_EQ(before, m.GetPayload());
    // 65536 is one past the largest length; 65535 is accepted in the wire test.
    EXPECT_FALSE(m.SetPayload(std::string(65536, 'a')));
}

// --- Header block and control data -----------------------------------------------

TEST(YahooMessageHeaders, ChecksumIsTheStandardCrc32)
{
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(0xCBF43926u, yahooMessage::Checksum("123456789"));
    EXPECT_EQ(0u, yahooMessage::Checksum(""));
}

TEST(YahooMessageHeaders, ControlDataAndProvenHeaderBlocks)
{
    const std::string body = "c2VjcmV0";
    // The checksum is written in decimal, as std::to_string gives it, and covers the body only.
    const std::string sum = std::to_string(yahooMessage::Checksum(body));
    const std::string block = "KeyNum: 0123456789abcdef\r\nYahooHeaderChecksum: " + sum + "\r\n\r\n" + body;
    // Prefixing "1" to the decimal sum makes it a different number, so this block is not proven.
    const std::string wrong = "KeyNum: 0123456789abcdef\r\nYahooHeaderChecksum: 1" + sum + "\r\n\r\n" + body;
    // ok is the result GetHeadersAndText must return; headers and text are what it must give.
    struct Case
    {
        const char* what;
        uint16_t service;
        KeyList keys;
        bool ok;
        std::string headers;
        std::string text;
    };
    // Control data takes its headers from key 63 after the marker line and its text from key 14.
    // An unproven block or a blank line typed by the user is all text with no headers, and ";0" in
    // key 63 means no headers.
    const Case cases[] = {
        {"control marker", 77, {{49, "IMVIRONMENT"}, {14, "anything"}, {63, ";VORN\r\nMessageType: X\r\n\r\n"}},
         true, "MessageType: X\r\n\r\n", "anything"},
        // The block without the body: the body must not travel with it.
        {"proven block", 6, {{14, block}}, true, block.substr(0, block.size() - body.size()), body},
        {"wrong checksum", 6, {{14, wrong}}, true, "", wrong},
        {"plain text", 29, {{14, "hello"}, {63, ";0"}}, true, "", "hello"},
        {"typed blank line", 6, {{14, "para one\r\n\r\npara two"}}, true, "", "para one\r\n\r\npara two"},
        {"notice without text", 77, {{49, "IMVIRONMENT"}, {5, "bob"}}, true, "", ""},
        {"not a text", 77, {{49, "TYPING"}, {14, "x"}}, false, "", ""},
        // Several texts cannot each be encrypted: no readable text part.
        {"several texts", 6, {{14, ""}, {14, "secret"}}, false, "", ""},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<yahooMessage> m = Message(c.service, c.keys, true);
        // headers starts as "stale" and in each case must equal the expected value, even on
        // failure, so the call clears it.
        std::string headers = "stale", text;
        EXPECT_EQ(c.ok, m->GetHeadersAndText(headers, text)) << c.what;
        EXPECT_EQ(c.headers, headers) << c.what;
        // text is checked only on success; a failed call promises nothing about it.
        if (c.ok)
        {
            EXPECT_EQ(c.text, text) << c.what;
        }
    }
}

TEST(YahooMessageHeaders, SetHeadersAndTextRoundTrips)
{
    // key14 is what key 14 must hold after SetHeadersAndText(headers, text).
    struct Case
    {
        const char* what;
        std::string headers;
        std::string text;
        std::string key14;
    };
    const std::string typed = "first\r\n\r\nsecond";
    const std::string sum = std::to_string(yahooMessage::Checksum("Ym9keQ"));
    // Worked: the engine block's leading line break is dropped and its lines are kept in order. A
    // YahooHeaderChecksum line with the decimal CRC-32 of the text is added before the blank line.
    // An earlier checksum line is removed first, and the new one goes last.
    const Case cases[] = {
        // Without a header line the text goes in exactly as given.
        {"empty block", "\r\n\r\n", "hello", "hello"},
        {"no block", "", "hello", "hello"},
        {"typed blank line", "", typed, typed},
        {"typed blank line, empty block", "\r\n\r\n", typed, typed},
        {"leading line break kept", "\r\n\r\n", "\r\nhello", "\r\nhello"},
        {"engine block", "\r\nKeyNum: 00000000000000aa\r\nVia: x\r\n\r\n", "Ym9keQ",
         "KeyNum: 00000000000000aa\r\nVia: x\r\nYahooHeaderChecksum: " + sum + "\r\n\r\nYm9keQ"},
        // A block that proved an earlier text gets the new text's checksum
        // only; a block of nothing but a checksum is no block.
        {"block of an earlier text", "X: 1\r\nYahooHeaderChecksum: 5\r\nKeyNum: 00000000000000aa\r\n\r\n",
         "Ym9keQ", "X: 1\r\nKeyNum: 00000000000000aa\r\nYahooHeaderChecksum: " + sum + "\r\n\r\nYm9keQ"},
        {"checksum only", "YahooHeaderChecksum: 5\r\n\r\n", "hello", "hello"},
    };
    for (const Case& c : cases)
    {
        // The rewrite may touch only key 14; keys 5 and 1 keep their places.
        std::unique_ptr<yahooMessage> m = Message(6, {{5, "bob"}, {14, "x"}, {1, "alice"}}, false);
        EXPECT_TRUE(m->SetHeadersAndText(c.headers, c.text)) << c.what;
        EXPECT_EQ(Pairs({{5, "bob"}, {14, c.key14}, {1, "alice"}}), m->GetPayload()) << c.what;
    }
    // The engine block is found again by the receiving side.
    std::unique_ptr<yahooMessage> m = Message(6, {{14, "x"}}, true);
    m->SetHeadersAndText("\r\nKeyNum: 00000000000000aa\r\n\r\n", "Ym9keQ");
    std::string headers, text;
    ASSERT_TRUE(m->GetHeadersAndText(headers, text));
    EXPECT_EQ("Ym9keQ", text);
    EXPECT_EQ("00000000000000aa", GetMimeHeader(headers, "KeyNum"));
}

TEST(YahooMessageHeaders, EncryptedTextThatDoesNotFitIsRefused)
{
    // The refusal is reported, so that the crypt step does not forward the
    // packet with the plain text still in it.
    std::unique_ptr<yahooMessage> m = Message(6, {{5, "bob"}, {14, "my secret"}, {1, "alice"}}, false);
    // 70000 bytes cannot fit under the 16-bit length, so the call fails and key 14 still holds the
    // plain text.
    EXPECT_FALSE(m->SetHeadersAndText("\r\nKeyNum: 00000000000000aa\r\n\r\n", std::string(70000, 'A')));
    EXPECT_EQ("my secret", m->GetKey(14));
    EXPECT_EQ("bob", m->GetKey(5));
}

TEST(YahooMessageHeaders, RewritesThatCannotBeDoneAreRefused)
{
    struct Case
    {
        const char* what;
        KeyList keys;
        std::string headers;
        // logged is a text the log must contain after the refusal.
        const char* logged;
    };
    // With two key 14s neither is written, whether or not one is empty. A block that does not end
    // in a blank line is refused too.
    const Case cases[] = {
        // Writing the first text would leave the second as it was.
        {"several texts", {{5, "bob"}, {14, ""}, {14, "my secret"}}, "\r\nKeyNum: 00000000000000aa\r\n\r\n",
         "has no single text to replace"},
        {"several texts, no block", {{5, "bob"}, {14, "a"}, {14, "my secret"}}, "", "has no single text"},
        {"block without its end", {{5, "bob"}, {14, "my secret"}}, "KeyNum: 00000000000000aa\r\n",
         "header block without its blank line"},
    };
    for (const Case& c : cases)
    {
        testnet::ScopedConfig config;
        std::unique_ptr<yahooMessage> m = Message(6, c.keys, false);
        EXPECT_FALSE(m->SetHeadersAndText(c.headers, "Y2lwaGVy")) << c.what;
        // Each refusal leaves the payload byte for byte as built.
        EXPECT_EQ(Pairs(c.keys), m->GetPayload()) << c.what;
        EXPECT_NE(std::string::npos, config.Log().find(c.logged)) << c.what;
    }

    // A notice without a text keeps having none when given the empty text.
    std::unique_ptr<yahooMessage> notice = Message(77, {{5, "bob"}, {49, "IMVIRONMENT"}}, false);
    // Neither call adds a key 14 to the notice.
    EXPECT_TRUE(notice->SetText(""));
    EXPECT_TRUE(notice->SetHeadersAndText("\r\n\r\n", ""));
    EXPECT_EQ(Pairs({{5, "bob"}, {49, "IMVIRONMENT"}}), notice->GetPayload());
}

TEST(YahooMessageHeaders, StripControlHeadersClearsOnlyControlData)
{
    std::unique_ptr<yahooMessage> control =
        Message(77, {{5, "alice"}, {63, ";VORN\r\nMessageType: X\r\n\r\n"}, {49, "IMVIRONMENT"}}, true);
    // On service 77 with key 49 IMVIRONMENT, key 63 becomes ";0" and key 49 stays.
    control->StripControlHeaders();
    EXPECT_EQ(";0", control->GetKey(63));
    EXPECT_EQ("IMVIRONMENT", control->GetKey(49));

    std::unique_ptr<yahooMessage> other = Message(77, {{63, ";VORN\r\nx"}, {49, "TYPING"}}, true);
    // With key 49 TYPING the packet is no control data, so key 63 is left as it was.
    other->StripControlHeaders();
    EXPECT_EQ(";VORN\r\nx", other->GetKey(63));
}

// --- Classification ----------------------------------------------------------------

TEST(YahooMessageUsers, LocalAndPeerByServiceAndSide)
{
    // The values are mixed case and both getters return them lowercased. An empty string means the
    // service and side name no local user.
    const KeyList keys = {{1, "Cl1"}, {3, "Key3"}, {4, "Key4"}, {5, "Key5"}, {7, "Key7"},
                          {51, "A,B"}, {52, "Inv"}, {53, "Key53"}, {56, "Key56"}};
    struct Case
    {
        uint16_t service;
        bool fromServer;
        const char* local;
        const char* peer;
    };
    // Which key names whom depends on service and side. On 6, a server packet gives local 5 and
    // peer 4, while a client packet gives local 1 and peer 5. On 28 key 51 is returned whole,
    // comma included.
    const Case cases[] = {
        {85, true, "key3", "key4"},     {85, false, "", "key5"},
        {6, true, "key5", "key4"},      {6, false, "cl1", "key5"},
        {77, true, "key5", "key4"},     {77, false, "", "key5"},
        {24, true, "", "inv"},          {24, false, "", "inv"},
        {25, true, "", "key53"},        {25, false, "", "key3"},
        {27, true, "", "key56"},        {27, false, "", "key3"},
        {28, false, "", "a,b"},         {29, true, "", "key3"},
        {29, false, "", "key53"},       {1, true, "", "key7"},
        {2, true, "", "key7"},          {1, false, "", "key5"},
        {10, true, "", "key4"},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<yahooMessage> m = Message(c.service, keys, c.fromServer);
        EXPECT_EQ(c.local, m->GetLocalUser()) << c.service << (c.fromServer ? " server" : " client");
        EXPECT_EQ(c.peer, m->GetPeerUser()) << c.service << (c.fromServer ? " server" : " client");
    }
    // Service 197 from the client, with key 13 "2", names the peer by key 7.
    std::unique_ptr<yahooMessage> leaving = Message(197, {{13, "2"}, {7, "Gone"}, {5, "Key5"}}, false);
    EXPECT_EQ("gone", leaving->GetPeerUser());
}

TEST(YahooMessageUsers, KindsOfPackets)
{
    struct Case
    {
        uint16_t service;
        KeyList keys;
        bool fromServer;
        bool text;
        bool leaving;
        bool invisible;
    };
    // Worked: the IMVIRONMENT check is exact, so lowercase fails. Services 1 and 2 mean leaving
    // only from the server. Service 197 needs key 13 exactly "2" on a client packet, and service 3
    // needs key 10 "12"; either makes the packet both leaving and invisible.
    const Case cases[] = {
        {6, {}, true, true, false, false},
        {29, {}, false, true, false, false},
        {77, {{49, "IMVIRONMENT"}}, true, true, false, false},
        {77, {{49, "imvironment"}}, true, false, false, false},
        {1, {}, true, false, true, false},
        {2, {}, true, false, true, false},
        {1, {}, false, false, false, false},
        {197, {{13, "2"}}, false, false, true, true},
        {197, {{13, "2"}}, true, false, false, false},
        {197, {{13, "20"}}, false, false, false, false},
        {3, {{10, "12"}}, false, false, true, true},
        {3, {{10, "1"}}, false, false, false, false},
    };
    for (const Case& c : cases)
    {
        std::unique_ptr<yahooMessage> m = Message(c.service, c.keys, c.fromServer);
        EXPECT_EQ(c.text, m->IsTextMessage()) << c.service;
        EXPECT_EQ(c.leaving, m->IsPeerLeaving()) << c.service;
        EXPECT_EQ(c.invisible, m->IsInvisibleMode()) << c.service;
        // NeedsCrypt is true exactly for the text and leaving packets here.
        EXPECT_EQ(c.text || c.leaving, m->NeedsCrypt()) << c.service;
        EXPECT_FALSE(m->IsSessionEnd());
    }
    std::unique_ptr<yahooMessage> notText = Message(10, {{14, "x"}}, true);
    std::string text = "kept";
    // Service 10 is no text packet, so GetText fails and SetText leaves key 14 as it was.
    EXPECT_FALSE(notText->GetText(text));
    notText->SetText("changed");
    EXPECT_EQ("x", notText->GetKey(14));

    // On service 24 key 57 names the room, and each occurrence of key 52 names an invitee, in
    // order.
    std::unique_ptr<yahooMessage> conf = Message(24, {{57, "Room"}, {52, "Ann"}, {52, "Ben"}}, false);
    EXPECT_TRUE(conf->IsConference());
    EXPECT_EQ("Room", conf->GetConferenceRoom());
    EXPECT_EQ("Ann", conf->GetInvitee(0));
    EXPECT_EQ("Ben", conf->GetInvitee(1));
    // On service 6 the same keys give nothing.
    EXPECT_EQ("", Message(6, {{57, "Room"}, {52, "Ann"}}, false)->GetConferenceRoom());
    EXPECT_EQ("", Message(6, {{57, "Room"}, {52, "Ann"}}, false)->GetInvitee(0));
}

// --- Builders --------------------------------------------------------------------

TEST(YahooMessageBuild, ControlPacketOnTheWire)
{
    yahooMessage m;
    m.SetSessionId(0x11223344);
    m.BuildControlMessage("alice", "bob", "MessageType: CryptoRequest\r\n\r\n", true);
    const std::string wire = m.BuildPacket();
    const std::string payload = Pairs({{5, "bob"}, {14, ""}, {1, "alice"},
                                       {63, ";VORN\r\nMessageType: CryptoRequest\r\n\r\n"},
                                       {13, "0"}, {49, "IMVIRONMENT"}, {64, "0"}, {97, "1"}, {1002, "1"}});
    // The expected header is built by Packet with those bytes in 12 to 15, then cut to 16 bytes.
    // The session id follows in host byte order, the order SetSessionId keeps it in, and then the
    // payload.
    std::string expected = Packet(77, payload, std::string(), std::string("\x5A\x55\xAA\x56", 4));
    expected.resize(16);
    uint32_t id = 0x11223344;
    expected.append(reinterpret_cast<const char*>(&id), 4);
    expected += payload;
    EXPECT_TRUE(wire == expected);
    EXPECT_EQ("MessageType: CryptoRequest\r\n\r\n", ControlText(m));
    // A built control packet counts as a text packet and as a client packet.
    EXPECT_TRUE(m.IsTextMessage());
    EXPECT_FALSE(m.IsFromServer());
}

TEST(YahooMessageBuild, PlainTextPacket)
{
    yahooMessage plain;
    // With the last argument false the packet carries key 4 and header bytes "\0\0\0\x01". With
    // true it drops key 4 and takes the same bytes 12 to 15 as the control packet.
    plain.BuildTextMessage("alice", "bob", "hi", false);
    EXPECT_EQ(6, plain.GetService());
    EXPECT_EQ(Pairs({{5, "bob"}, {14, "hi"}, {1, "alice"}, {4, "alice"}, {63, ";0"}, {64, "0"},
                     {97, "1"}, {1002, "1"}}),
              plain.GetPayload());
    EXPECT_EQ(std::string("\0\0\0\x01", 4), plain.BuildPacket().substr(12, 4));

    yahooMessage flagged;
    flagged.BuildTextMessage("alice", "bob", "hi", true);
    EXPECT_EQ("", flagged.GetKey(4));
    EXPECT_EQ(std::string("\x5A\x55\xAA\x56", 4), flagged.BuildPacket().substr(12, 4));
}

TEST(YahooMessageBuild, ControlTextOnlyOnTextPackets)
{
    std::unique_ptr<yahooMessage> text = Message(6, {{14, "hi"}}, false);
    // A text packet on service 6 accepts control text into key 63.
    EXPECT_TRUE(text->SetControlText("X: y\r\n\r\n"));
    EXPECT_EQ("X: y\r\n\r\n", ControlText(*text));
    std::unique_ptr<yahooMessage> other = Message(10, {{14, "hi"}}, false);
    // Service 10 refuses control text and gains no key 63.
    EXPECT_FALSE(other->SetControlText("X"));
    EXPECT_EQ("", other->GetKey(63));
}

// --- Colour and dump ---------------------------------------------------------------

TEST(YahooMessageColour, FadeTagReplacesOldTagsAndColourCodes)
{
    // Worked: the old opening tag and the colour escape go, the closing tag stays, and a new
    // opening tag in the configured colour, in lowercase hex, goes first.
    testnet::ScopedConfig config("<colors><dh>#0A0BFF</dh></colors>");
    ASSERT_TRUE(config.loaded);
    std::unique_ptr<yahooMessage> m = Message(6, {{14, "<fade #ff0000,#00ff00>\x1b[31mhi</FADE>"}}, true);
    m->Colorize(2);
    EXPECT_EQ("<FADE #0a0bff>hi</FADE>", m->GetKey(14));

    std::unique_ptr<yahooMessage> empty = Message(6, {{14, ""}, {5, "x"}}, true);
    // An empty text stays empty, and the rest of the payload is untouched.
    empty->Colorize(2);
    EXPECT_EQ(Pairs({{14, ""}, {5, "x"}}), empty->GetPayload());
}

TEST(YahooMessageColour, ColourParameterOff)
{
    // colorize set to 0 turns colouring off, so the text stays as it was.
    testnet::ScopedConfig config(
        "<colors><dh>#0A0BFF</dh></colors><yahoo><parameters><colorize>0</colorize></parameters></yahoo>");
    ASSERT_TRUE(config.loaded);
    std::unique_ptr<yahooMessage> m = Message(6, {{14, "<FADE #123456>hi</FADE>"}}, true);
    m->Colorize(2);
    EXPECT_EQ("<FADE #123456>hi</FADE>", m->GetKey(14));
}

TEST(YahooMessageDump, HeaderWordsAsHeldAndEveryKey)
{
    testnet::ScopedConfig config;
    ASSERT_TRUE(config.loaded);
    yahooMessage m;
    m.BuildControlMessage("alice", "bob", "X: y\r\n\r\n", false);
    // Dump logs each header field and then every key.
    m.Dump();
    const std::string log = config.Log();
    EXPECT_NE(std::string::npos, log.find("Magic: (20) YMSG\nVersion: 167772160\nDataLen: "));
    // Header bytes 12 to 15, 5A 55 AA 56, print as 0x56aa555a: the word as held in memory, not
    // swapped to network order.
    EXPECT_NE(std::string::npos, log.find("MessageType: 77\nConnectionId: 0x56aa555a\n"));
    // Key 1002, the last pair, is listed too.
    EXPECT_NE(std::string::npos, log.find("1002 ==> "));
    // An empty text prints as an empty Message line.
    EXPECT_NE(std::string::npos, log.find("Message: \n"));
}

}  // namespace
