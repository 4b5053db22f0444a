/*
 * Tests how msnParser treats outgoing and incoming switchboard messages in a conversation with or
 * without an installed key. Helpers build a peer-to-peer frame with a recognisable header and
 * footer, put it after a MIME header block in a client or server MSG message, and read back the
 * body. The tests check four things. The frame's data is encrypted in place with KeyNum, Via and
 * Vorn-P2P-Encryption headers added, and a receiver holding the same key restores the exact
 * payload. Messages whose kind cannot be settled are dropped with a single log line naming the
 * reason. Without a key, everything passes unchanged.
 */
#include "engine/msn/msn_parser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <cryptopp/aes.h>
#include <gtest/gtest.h>

#include "engine/msn/msn_message.h"
#include "engine/sessiondata.h"
#include "engine/testnet.h"
#include "tools/mime.h"

namespace
{

// A conversation that can be given a key directly, as a finished negotiation
// would.
class KeyedSessionData : public seSessionData
{
public:
    KeyedSessionData() : seSessionData(nullptr) {}
    // Appends a key-table entry whose AES encryption and decryption objects are built from the 16
    // bytes at key, then makes it the current key.
    void InstallKey(uint64_t keyNum, const unsigned char* key)
    {
        keyTable.emplace_back(new seKeyTableEntry(keyNum, new CryptoPP::AES::Encryption(key, 16),
                                                  new CryptoPP::AES::Decryption(key, 16),
                                                  CRYPTO_LEVEL_DH, 1300, 100));
        // The parser reads the key to use from currentKeyNum;
        // DataOfAKeyWithoutCipherIsNotForwarded sets only this field, with no matching table
        // entry.
        currentKeyNum = keyNum;
    }
};

const unsigned char KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The sender writes this number into the KeyNum header as upper-case hex, "1122334455667788".
const uint64_t KEY_NUM = 0x1122334455667788ULL;
const std::string P2P_HEADERS =
    "MIME-Version: 1.0\r\nContent-Type: application/x-msnmsgrp2p\r\nP2P-Dest: bob@x.com\r\n\r\n";

// Header bytes from index 4 on get the pattern i * 7, so any change to an untouched header byte
// shows up. The three size and id words are then written little-endian over the pattern, and a
// fixed 4-byte footer 00 00 00 01 follows the data.
std::string Frame(uint32_t sessionId, const std::string& data, uint32_t total)
{
    std::string frame(MSN_P2P_HEADER_SIZE, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&frame[0]);
    for (size_t i = 4; i < MSN_P2P_HEADER_SIZE; ++i)
        p[i] = static_cast<unsigned char>(i * 7);
    WriteLE32(p + MSN_P2P_SESSION_ID_OFFSET, sessionId);
    WriteLE32(p + MSN_P2P_TOTAL_SIZE_OFFSET, total);
    WriteLE32(p + MSN_P2P_LENGTH_OFFSET, static_cast<uint32_t>(data.size()));
    return frame + data + std::string("\x00\x00\x00\x01", 4);
}

// Byte i is (i * 31 + 5) mod 256, giving 5, 36, 67, and so on, so the data is never all zero and
// never equals its ciphertext.
std::string Data(size_t n)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 31 + 5);
    return data;
}

// The caller owns the returned message; the tests hold it in a unique_ptr. The payload is the
// header block followed directly by the frame, and fromServer picks between a server-shaped and a
// client-shaped command line.
msnMessage* P2PMessage(const std::string& headers, const std::string& frame, bool fromServer)
{
    msnMessage* m = new msnMessage();
    m->SetCommandLine(fromServer ? "MSG bob@x.com Bob 1\r\n" : "MSG 5 D 1\r\n");
    m->SetPayload(stDataBuffer(headers + frame));
    m->SetFromServer(fromServer);
    return m;
}

std::string Body(const msnMessage& m)
{
    return m.GetPayload().GetBody().ToString();
}

class MsnParserTest : public ::testing::Test
{
protected:
    // Log() returns the text logged so far, so a test takes the part added after a saved length to
    // see what one call wrote.
    testnet::ScopedConfig config;
};

}  // namespace

TEST_F(MsnParserTest, EncryptsP2PDataInPlaceAndTheOtherSideRestoresIt)
{
    KeyedSessionData sender;
    sender.InstallKey(KEY_NUM, KEY);
    msnParser out(&sender);
    const std::string data = Data(100);
    const std::string frame = Frame(77, data, 5000);
    std::unique_ptr<msnMessage> m(P2PMessage(P2P_HEADERS, frame, false));

    // ProcessOutgoing returns 0 when the message is to be forwarded.
    EXPECT_EQ(0, out.ProcessOutgoing(m.get()));
    const std::string sent = Body(*m);
    // The size, frame header and footer must be unchanged; only the 100 data bytes may differ.
    ASSERT_EQ(frame.size(), sent.size());
    EXPECT_EQ(frame.substr(0, MSN_P2P_HEADER_SIZE), sent.substr(0, MSN_P2P_HEADER_SIZE));
    EXPECT_EQ(frame.substr(frame.size() - 4), sent.substr(sent.size() - 4));
    EXPECT_NE(data, sent.substr(MSN_P2P_HEADER_SIZE, 100));
    const std::string headers = m->GetPayload().GetHeader();
    EXPECT_EQ("1122334455667788", GetMimeHeader(headers, "KeyNum"));
    EXPECT_FALSE(GetMimeHeader(headers, "Via").empty());
    EXPECT_EQ("On", GetMimeHeader(headers, "Vorn-P2P-Encryption"));

    KeyedSessionData receiver;
    receiver.InstallKey(KEY_NUM, KEY);
    msnParser in(&receiver);
    // The receiver gets the sender's emitted headers as a message from the server.
    std::unique_ptr<msnMessage> got(P2PMessage(headers, sent, true));
    EXPECT_EQ(0, in.ProcessIncoming(got.get()));
    // The comparison is made only after control headers are stripped, so it covers the header
    // block and frame as first built.
    got->StripControlHeaders();
    EXPECT_EQ(P2P_HEADERS + frame, got->GetPayload().ToString());
}

TEST_F(MsnParserTest, WithoutAKeyTheFrameLeavesUnchanged)
{
    KeyedSessionData plain;
    msnParser out(&plain);
    // The session id and total size here are a plain frame's values, and with no key nothing may
    // be touched in either direction.
    const std::string frame = Frame(0, Data(60), 60);  // session id 0 too
    std::unique_ptr<msnMessage> m(P2PMessage(P2P_HEADERS, frame, false));
    EXPECT_EQ(0, out.ProcessOutgoing(m.get()));
    EXPECT_EQ(P2P_HEADERS + frame, m->GetPayload().ToString());

    msnParser in(&plain);
    std::unique_ptr<msnMessage> got(P2PMessage(P2P_HEADERS, frame, true));
    EXPECT_EQ(0, in.ProcessIncoming(got.get()));
    EXPECT_EQ(P2P_HEADERS + frame, got->GetPayload().ToString());
}

TEST_F(MsnParserTest, DataOfAKeyWithoutCipherIsNotForwarded)
{
    KeyedSessionData keyed;
    // The key number is set, but no table entry carries a cipher for it.
    keyed.currentKeyNum = KEY_NUM;  // a key number whose cipher is gone
    msnParser out(&keyed);
    const std::string frame = Frame(9, Data(40), 40);
    std::unique_ptr<msnMessage> m(P2PMessage(P2P_HEADERS, frame, false));
    EXPECT_EQ(RELAY_DROP, out.ProcessOutgoing(m.get()));
    EXPECT_NE(std::string::npos, config.Log().find("not forwarded: its key has no cipher"));
}

// Each case is a payload with no valid frame. Some header blocks are malformed: LF-only lines, a
// bare LF or CR inside, a NUL, or nothing at all. Other cases have a missing, empty or duplicated
// Content-Type, a typing notice with a body, or a P2P body that is not exactly one frame.
// Spellings that differ in case or spacing are not taken as the Content-Type, yet still count as a
// second one.
TEST_F(MsnParserTest, InAKeyedConversationAMessageOfDoubtfulKindIsNotForwarded)
{
    const std::string NUL(1, '\0');
    const std::string frame = Frame(9, Data(40), 40);
    const struct
    {
        std::string payload;
        const char* reason;
    } cases[] = {
        {"MIME-Version: 1.0\nContent-Type: text/plain\n\nsecret", "its header block cannot be read"},
        {"Content-Type: text/plain\r\nX-Note: a\nsecret\r\n\r\nhi", "its header block cannot be read"},
        {"Content-Type: text/plain\rsecret\r\n\r\nhi", "its header block cannot be read"},
        {"Content-Type: text/plain" + NUL + "\r\n\r\nsecret", "its header block cannot be read"},
        {"", "its header block cannot be read"},
        {"MIME-Version: 1.0\r\ncontent-type: text/plain\r\n\r\nsecret", "it has no Content-Type"},
        {"MIME-Version: 1.0\r\nContent-Type: \r\n\r\nsecret", "it has no Content-Type"},
        {"Content-Type: text/x-msmsgscontrol\r\nContent-Type: text/plain\r\n\r\nsecret",
         "it has more than one Content-Type"},
        {"Content-Type: text/plain\r\nCONTENT-TYPE : text/plain\r\n\r\nsecret",
         "it has more than one Content-Type"},
        {"Content-Type: text/x-msmsgscontrol\r\nTypingUser: me@x.com\r\n\r\nsecret",
         "its typing notice carries a text"},
        {P2P_HEADERS + "secret", "its peer-to-peer frame cannot be split"},
        {P2P_HEADERS + frame.substr(0, 51), "its peer-to-peer frame cannot be split"},
        {P2P_HEADERS + frame + "secret", "its peer-to-peer frame cannot be split"},
        {P2P_HEADERS + frame.substr(0, frame.size() - 1), "its peer-to-peer frame cannot be split"},
    };
    // A fresh conversation for each case keeps one case's state and log from reaching the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.payload);
        KeyedSessionData keyed;
        keyed.serviceName = "MSN";
        keyed.peer = "bob@x.com";
        keyed.InstallKey(KEY_NUM, KEY);
        msnParser out(&keyed);
        std::unique_ptr<msnMessage> m(P2PMessage(c.payload, "", false));
        const std::string before = config.Log();
        EXPECT_EQ(RELAY_DROP, out.ProcessOutgoing(m.get()));
        // One line, naming the reason; nothing of the text.
        const std::string added = config.Log().substr(before.size());
        // Exactly one newline must be added: a single log line per dropped message.
        EXPECT_EQ(1, std::count(added.begin(), added.end(), '\n')) << added;
        EXPECT_NE(std::string::npos,
                  added.find(std::string("MSN: text to 'bob@x.com' not forwarded: ") + c.reason + "\n"))
            << added;

        // Without a key the same message leaves as it came.
        KeyedSessionData plain;
        // The identical payload in a keyless conversation must be forwarded byte for byte, so the
        // checks apply only when a key is current.
        msnParser unkeyed(&plain);
        std::unique_ptr<msnMessage> same(P2PMessage(c.payload, "", false));
        EXPECT_EQ(0, unkeyed.ProcessOutgoing(same.get()));
        EXPECT_EQ(c.payload, same->GetPayload().ToString());
    }
}

// Plain text and datacast messages must be encrypted under the current key. Typing notices whose
// body is empty or a bare CR LF must go out unchanged.
TEST_F(MsnParserTest, InAKeyedConversationWellFormedMessagesOfEveryKindPassAsBefore)
{
    const struct
    {
        std::string payload;
        bool encrypted;
    } cases[] = {
        {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nsecret", true},
        {"Content-Type: text/x-msnmsgr-datacast\r\n\r\nID: 1\r\n\r\n", true},
        {"Content-Type: text/x-msmsgscontrol\r\nTypingUser: me@x.com\r\n\r\n\r\n", false},
        {"Content-Type: text/x-msmsgscontrol\r\nTypingUser: me@x.com\r\n\r\n", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.payload);
        KeyedSessionData keyed;
        keyed.InstallKey(KEY_NUM, KEY);
        msnParser out(&keyed);
        std::unique_ptr<msnMessage> m(P2PMessage(c.payload, "", false));
        EXPECT_EQ(0, out.ProcessOutgoing(m.get()));
        const std::string sent = m->GetPayload().ToString();
        if (c.encrypted)
        {
            EXPECT_EQ("1122334455667788", GetMimeHeader(m->GetPayload().GetHeader(), "KeyNum"));
            // Neither the text nor the datacast's "ID:" line may appear in the encrypted body.
            EXPECT_EQ(std::string::npos, Body(*m).find("secret"));
            EXPECT_EQ(std::string::npos, Body(*m).find("ID:"));
        }
        else
        {
            EXPECT_EQ(c.payload, sent);
        }
    }
}

TEST_F(MsnParserTest, EncryptedDataThatCannotBeDecryptedIsNotDelivered)
{
    KeyedSessionData sender;
    sender.InstallKey(KEY_NUM, KEY);
    msnParser out(&sender);
    std::unique_ptr<msnMessage> m(P2PMessage(P2P_HEADERS, Frame(3, Data(64), 64), false));
    // The sender's return value is not checked here; only its output headers and body are used.
    out.ProcessOutgoing(m.get());
    const std::string headers = m->GetPayload().GetHeader();
    const std::string sent = Body(*m);

    // No key on this side.
    KeyedSessionData keyless;
    msnParser in(&keyless);
    std::unique_ptr<msnMessage> got(P2PMessage(headers, sent, true));
    // The result is tested as a bit mask, so RELAY_DROP must be set whatever other bits come with
    // it.
    EXPECT_TRUE(in.ProcessIncoming(got.get()) & RELAY_DROP);

    // Marked as encrypted, but without the key number that would decrypt it.
    std::string unnamed = headers;
    RemoveMimeHeader(unnamed, "KeyNum");
    std::unique_ptr<msnMessage> got2(P2PMessage(unnamed, sent, true));
    // The same keyless parser is used again, now with the KeyNum header removed from an otherwise
    // encrypted message.
    EXPECT_TRUE(in.ProcessIncoming(got2.get()) & RELAY_DROP);
}

TEST_F(MsnParserTest, RemovesOnlyAnOnMarker)
{
    KeyedSessionData sender;
    sender.InstallKey(KEY_NUM, KEY);
    msnParser out(&sender);
    const std::string frame = Frame(3, Data(20), 20);
    std::unique_ptr<msnMessage> m(P2PMessage(P2P_HEADERS, frame, false));
    out.ProcessOutgoing(m.get());
    std::string headers = m->GetPayload().GetHeader();
    // The marker value is lowered to "on" before the message reaches the receiver.
    SetMimeHeader(headers, "Vorn-P2P-Encryption", "on");

    KeyedSessionData receiver;
    receiver.InstallKey(KEY_NUM, KEY);
    msnParser in(&receiver);
    std::unique_ptr<msnMessage> small(P2PMessage(headers, Body(*m), true));
    // Even with the lower-case marker, the receiver decrypts the body to the original frame and
    // removes the marker; FindMimeHeader gives -1 for a header that is absent.
    EXPECT_EQ(0, in.ProcessIncoming(small.get()));
    EXPECT_EQ(-1, FindMimeHeader(small->GetPayload().GetHeader(), "Vorn-P2P-Encryption"));
    EXPECT_EQ(frame, Body(*small));

    std::string other = P2P_HEADERS;
    // A marker with any other value stays in the headers, and the body is left as it came.
    AddMimeHeader(other, "Vorn-P2P-Encryption: Maybe");
    std::unique_ptr<msnMessage> kept(P2PMessage(other, frame, true));
    EXPECT_EQ(0, in.ProcessIncoming(kept.get()));
    EXPECT_EQ("Maybe", GetMimeHeader(kept->GetPayload().GetHeader(), "Vorn-P2P-Encryption"));
    EXPECT_EQ(frame, Body(*kept));
}
