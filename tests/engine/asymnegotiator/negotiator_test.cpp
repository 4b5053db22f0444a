/*
 * Checks the key negotiators that conversation sides run over text control messages: a base class
 * that dispatches start and incoming messages to hooks, a "None" negotiator that settles without
 * any key, and a Diffie-Hellman negotiator that agrees a block-cipher key one-to-one and hands the
 * conversation key to newcomers of a group. Each Side couples a negotiator from the global
 * registry with an Owner that records every message it forwards and every event it reports.
 * Deliver moves one side's recorded messages to the other, so each test drives the exchange one
 * step at a time and can alter or hold back messages in between. A fake clock is installed for
 * each test, so timeouts are crossed by moving g_now. Helpers wrap, unwrap and edit envelope
 * messages to feed malformed input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>

#include "engine/asymnegotiator/asymnegotiator.h"
#include "engine/asymnegotiator/dhnegotiator.h"
#include "engine/asymnegotiator/nonenegotiator.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/crypto.h"
#include "tools/crypto/symcipher.h"
#include "tools/mime.h"
#include "tools/text.h"
#include "tools/timeout.h"

#include "tools/crypto/cryptotestsupport.h"

using namespace cryptotest;

namespace {

// Every control message starts with these two headers and ends with the tail below; Payload and
// Envelope strip and add them, and ControlBlockEnvelope pins the exact bytes.
const char ENVELOPE_HEAD[] = "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\n";
const char ENVELOPE_TAIL[] = "\r\nVia: VornServer for Linux 2.2.1.0\r\n\r\n";

// One recorded listener call. hasText keeps a null text apart from an empty one, because both are
// stored as an empty string.
struct Event
{
    int event;
    uint64_t value;
    std::string text;
    bool hasText;
};

// The owner side of a negotiator: keeps what it sends and reports.
class Owner : public seNegotiatorRequestForwarder, public seNegotiatorEventListener
{
public:
    // Records the message and returns true on every call, so the negotiator sees each send
    // succeed.
    bool ForwardRequest(const std::string& message) override
    {
        sent.push_back(message);
        return true;
    }
    void OnNegotiatorEvent(int event, uint64_t value, const char* text) override
    {
        // A null text is stored as an empty string with hasText false.
        events.push_back({event, value, text ? text : "", text != nullptr});
    }
    // Answers from the test-controlled group set; an empty set makes every name a non-participant,
    // which the group tests use to model a one-to-one conversation.
    bool IsGroupParticipant(const std::string& name) override { return group.count(name) != 0; }
    // Only the event codes, in order, so a test can compare a whole sequence at once.
    std::vector<int> EventNumbers() const
    {
        std::vector<int> numbers;
        for (const auto& e : events)
            numbers.push_back(e.event);
        return numbers;
    }
    // Takes what was sent so far.
    std::vector<std::string> Take()
    {
        // Swapping leaves sent empty, so later checks see only messages sent after this call.
        std::vector<std::string> out;
        out.swap(sent);
        return out;
    }

    std::vector<std::string> sent;
    std::vector<Event> events;
    std::set<std::string> group;  // the participants, while the conversation is a group
};

// A negotiator with its owner, wired as the conversation wires it.
struct Side
{
    // Group mode, forwarder, listener and peer are all set before the test calls Start, so Start
    // and Process can report to the owner.
    Side(int asymId, int symId, const char* peerName, bool group = false)
        : negotiator(g_asymCipherListManager->CreateNegotiator(asymId, symId, "local", "MSN"))
    {
        negotiator->SetGroup(group);
        negotiator->SetRequestForwarder(&owner);
        negotiator->SetEventListener(&owner);
        negotiator->SetPeer(peerName);
    }
    // Returns the negotiator's state after handling the message.
    int Receive(const std::string& message) { return negotiator->Process(message); }

    // Declared before negotiator so it outlives it: members are destroyed in reverse order of
    // declaration, and the negotiator holds pointers to this owner.
    Owner owner;
    std::unique_ptr<seAbstractAsymNegotiator> negotiator;
};

// Delivers every message one side sent to the other; returns how many.
size_t Deliver(Side& from, Side& to)
{
    // The messages are taken out before delivery, so replies the receiver sends during Receive
    // land in its own list and are not mixed with these.
    std::vector<std::string> messages = from.owner.Take();
    for (const auto& m : messages)
        to.Receive(m);
    return messages.size();
}

std::string Payload(const std::string& message)
{
    // The tail is searched from the end, so a payload that repeats the tail text earlier is not
    // cut short; a missing head or tail fails the surrounding test through the expectations.
    size_t head = strlen(ENVELOPE_HEAD);
    size_t tail = message.rfind(ENVELOPE_TAIL);
    EXPECT_EQ(message.compare(0, head, ENVELOPE_HEAD), 0);
    EXPECT_NE(tail, std::string::npos);
    return message.substr(head, tail - head);
}

std::string Envelope(const std::string& payload)
{
    // The inverse of Payload: the payload goes between the fixed head and tail, with no line break
    // of its own at the end.
    return ENVELOPE_HEAD + payload + ENVELOPE_TAIL;
}

// Fake time read by the negotiators through stSetClock. As a global it carries over between tests,
// so tests either add to it or set it outright.
int64_t g_now = 1000000;
int64_t FakeNow()
{
    return g_now;
}

class NegotiatorTest : public testing::Test
{
protected:
    // The fake clock must be in place before any Side is built, because the timeout counts from
    // construction.
    void SetUp() override { stSetClock(FakeNow); }
    void TearDown() override { stSetClock(nullptr); }
    // Test support environment; its ciphers member serves as a cipher factory in
    // KeyWrapOfEightByteBlocks.
    CryptoEnvironment env;
};

// While in scope the process-wide cipher registry makes no cipher objects.
class NoCiphers
{
public:
    // Saves the global pointer and points it at an emptied registry for the lifetime of this
    // object; the destructor puts the saved pointer back, so nested scopes must end in reverse
    // order of creation.
    NoCiphers() : saved(g_symCipherListManager)
    {
        empty.Clear();
        g_symCipherListManager = &empty;
    }
    ~NoCiphers() { g_symCipherListManager = saved; }

private:
    stSymCipherListManager empty;
    stSymCipherListManager* saved;
};

// Runs a one-to-one Diffie-Hellman negotiation to its end.
void Negotiate(Side& a, Side& b)
{
    // Both sides start before any delivery, so each already has its public key message queued when
    // the first Deliver runs.
    a.negotiator->Start();
    b.negotiator->Start();
    Deliver(a, b);  // public keys; each answers with its state
    Deliver(b, a);
    Deliver(a, b);  // states
    Deliver(b, a);
}

bool SameKey(seAbstractAsymNegotiator* a, seAbstractAsymNegotiator* b)
{
    // Returns false instead of dereferencing null when either side has no cipher object.
    if (!a->GetEncryptor() || !b->GetDecryptor())
        return false;
    // Sixteen bytes hold one block of either block size used here, 8 or 16; only the first
    // BlockSize bytes are compared, so with an 8-byte cipher bytes 8 to 15 do not matter.
    unsigned char block[16] = {1, 2, 3, 4, 5};
    unsigned char copy[16];
    memcpy(copy, block, 16);
    // Encrypting with one side and decrypting with the other gives back the original block only if
    // both hold the same key.
    a->GetEncryptor()->ProcessBlock(block);
    b->GetDecryptor()->ProcessBlock(block);
    return memcmp(block, copy, a->GetEncryptor()->BlockSize()) == 0;
}

// A public key message from scratch.
std::string PublicKeyMessage(const std::string& publicKey, const char* keyNum)
{
    // The public key goes in unchanged, so callers can send lengths or values the negotiator must
    // reject; a null keyNum leaves the DH-KeyNum header out entirely.
    std::string payload = "DH-MessageType: PublicKeyExchange\r\nDH-PubKey: " + Base64Encode(publicKey);
    if (keyNum)
        payload += std::string("\r\nDH-KeyNum: ") + keyNum;
    return Envelope(payload);
}

std::string Number(const CryptoPP::Integer& value)
{
    // Encodes the integer big-endian into exactly 256 bytes with leading zeros, so 0, 1, p and p -
    // 1 all have the length of a valid public key and only their value can cause rejection.
    std::string bytes(256, '\0');
    value.Encode(reinterpret_cast<CryptoPP::byte*>(&bytes[0]), 256);
    return bytes;
}

// Replaces the value of a header in a whole message.
std::string WithHeader(std::string message, const char* name, const std::string& value)
{
    // The header must already exist, so naming a header the message lacks fails here instead of
    // passing an unchanged message on.
    EXPECT_TRUE(SetMimeHeader(message, name, value.c_str())) << name;
    return message;
}

// --- Framework ---------------------------------------------------------------

class ProbeNegotiator : public seAbstractAsymNegotiator
{
public:
    // Fixed base-class arguments; only the symmetric cipher id varies, and it decides
    // GetKeyLength.
    ProbeNegotiator(int symCipherId) : seAbstractAsymNegotiator("Probe", 2, symCipherId, nullptr, nullptr) {}
    using seAbstractAsymNegotiator::SendControlBlock;
    // Forces the established state directly, so Process dispatch can be checked without a real
    // exchange.
    void Establish() { state = NEGOTIATOR_ESTABLISHED; }
    // Installs cipher objects as if a key had been agreed; the base class then deletes them on
    // destruction unless SetOwnsCiphers(false) was called.
    void Adopt(CryptoPP::BlockCipher* enc, CryptoPP::BlockCipher* dec)
    {
        encryptor = enc;
        decryptor = dec;
    }
    // Each hook override appends a tag, so the string records which hooks ran and in what order.
    std::string calls;

protected:
    void OnStarted() override { calls += "started;"; }
    void StartGroup() override { calls += "group;"; }
    void StartPair() override { calls += "pair;"; }
    void OnStateMessage(const std::string&) override { calls += "state;"; }
    void OnGroupMessage(const std::string&) override { calls += "groupmsg;"; }
    void OnPairMessage(const std::string&) override { calls += "pairmsg;"; }
    void OnEstablishedMessage(const std::string&) override { calls += "established;"; }
};

// A working AES cipher that sets the caller's flag when destroyed, so a test can see whether the
// negotiator deleted it; deletion through a base pointer reaches this destructor because it is
// virtual.
class TrackedCipher : public CryptoPP::AES::Encryption
{
public:
    explicit TrackedCipher(bool* deleted) : deleted(deleted) {}
    ~TrackedCipher() override { *deleted = true; }
    bool* deleted;
};

}  // namespace

TEST_F(NegotiatorTest, StartAndProcessDispatch)
{
    // Start calls the group or pair hook before OnStarted; Process calls OnEstablishedMessage once
    // established whatever the group mode, otherwise the group or pair hook, and OnStateMessage
    // after each of them.
    const struct
    {
        bool group;
        bool established;
        const char* start;
        const char* process;
    } cases[] = {
        {false, false, "pair;started;", "pairmsg;state;"},
        {true, false, "group;started;", "groupmsg;state;"},
        {false, true, "pair;started;", "established;state;"},
        {true, true, "group;started;", "established;state;"},
    };
    for (const auto& c : cases) {
        ProbeNegotiator probe(SYMCIPHER_AES_128);
        probe.SetGroup(c.group);
        EXPECT_FALSE(probe.IsStarted());
        probe.Start();
        EXPECT_TRUE(probe.IsStarted());
        EXPECT_EQ(probe.calls, c.start);
        // Cleared so the Process expectation sees only the hooks of that one call.
        probe.calls.clear();
        if (c.established)
            probe.Establish();
        // Any MessageType line reaches the hooks; its value plays no part in dispatch.
        probe.Process("MessageType: x\r\n");
        EXPECT_EQ(probe.calls, c.process);
    }
}

TEST_F(NegotiatorTest, ControlBlockEnvelope)
{
    // -1 selects no symmetric cipher; the framing does not depend on one.
    ProbeNegotiator probe(-1);
    Owner owner;
    probe.SetRequestForwarder(&owner);
    std::string payload = "A: 1\r\nB: 2";
    probe.SendControlBlock(payload);
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0], "MIME-Version: 1.0\r\nContent-Type: text/x-tormel\r\nA: 1\r\nB: 2"
                             "\r\nVia: VornServer for Linux 2.2.1.0\r\n\r\n");
    // SendControlBlock rewrites its argument in place into the full envelope it forwards.
    EXPECT_EQ(payload, owner.sent[0]);
    std::string empty;
    // An empty block is not forwarded at all.
    probe.SendControlBlock(empty);
    EXPECT_EQ(owner.sent.size(), 1u);
}

TEST_F(NegotiatorTest, KeyLengthFollowsTheCipher)
{
    // Both 128-bit ciphers give a 16-byte key; no cipher (-1) gives 0.
    EXPECT_EQ(ProbeNegotiator(SYMCIPHER_AES_128).GetKeyLength(), 16);
    EXPECT_EQ(ProbeNegotiator(SYMCIPHER_3DES_128).GetKeyLength(), 16);
    EXPECT_EQ(ProbeNegotiator(-1).GetKeyLength(), 0);
}

TEST_F(NegotiatorTest, CiphersAreDeletedUnlessHandedOver)
{
    // Runs once with the negotiator owning the ciphers and once after ownership is handed back to
    // the caller.
    for (bool handOver : {false, true}) {
        bool encDeleted = false;
        bool decDeleted = false;
        auto* enc = new TrackedCipher(&encDeleted);
        auto* dec = new TrackedCipher(&decDeleted);
        {
            ProbeNegotiator probe(SYMCIPHER_AES_128);
            probe.Adopt(enc, dec);
            // From here the ciphers outlive the negotiator and the test frees them itself.
            if (handOver)
                probe.SetOwnsCiphers(false);
        }
        EXPECT_EQ(encDeleted, !handOver);
        EXPECT_EQ(decDeleted, !handOver);
        if (handOver) {
            delete enc;
            delete dec;
        }
    }
}

TEST_F(NegotiatorTest, FailsTenSecondsAfterConstructionWithoutProgress)
{
    // A fixed start time makes the boundary exact: still negotiating 10 units after construction,
    // failed at 11.
    g_now = 2000000;
    Side dh(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    g_now += 10;
    EXPECT_EQ(dh.negotiator->GetState(), NEGOTIATOR_NEGOTIATING);
    EXPECT_EQ(dh.negotiator->GetError(), NEGOTIATOR_ERROR_NONE);
    g_now += 1;
    EXPECT_EQ(dh.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(dh.negotiator->GetError(), NEGOTIATOR_ERROR_TIMEOUT);
    // The timeout shows in the state and error when they are read but sends no event to the
    // listener.
    EXPECT_TRUE(dh.owner.events.empty());
}

// --- "None" ------------------------------------------------------------------

TEST_F(NegotiatorTest, NoneEstablishesWhenStarted)
{
    // Both modes establish at Start; only the message differs: a group side asks with
    // StateRequest, a pair side announces with StateReply.
    for (bool group : {false, true}) {
        Side none(ASYMNEGOTIATOR_NONE, SYMCIPHER_AES_128, "bob", group);
        EXPECT_EQ(none.negotiator->Start(), NEGOTIATOR_ESTABLISHED);
        ASSERT_EQ(none.owner.sent.size(), 1u);
        EXPECT_EQ(none.owner.sent[0],
                  Envelope(group ? "MessageType: StateRequest\r\nState: None" : "MessageType: StateReply\r\nState: None"));
        ASSERT_EQ(none.owner.events.size(), 1u);
        EXPECT_EQ(none.owner.events[0].event, NEGOTIATOR_EVENT_LEVEL);
        // The level event carries 1 and no text, and None has no cipher and key number 0.
        EXPECT_EQ(none.owner.events[0].value, 1u);
        EXPECT_FALSE(none.owner.events[0].hasText);
        EXPECT_EQ(none.negotiator->GetEncryptor(), nullptr);
        EXPECT_EQ(none.negotiator->GetKeyNum(), 0u);
    }
}

TEST_F(NegotiatorTest, NoneAnswersStateMessages)
{
    // MessageType is matched without regard to case (stateREPLY is accepted); a StateRequest is
    // answered with one StateReply, a reply is not answered; a message with another type, a DH-
    // prefixed header or no MessageType at all causes no event.
    const struct
    {
        const char* headers;
        size_t repliesSent;
        bool established;
    } cases[] = {
        {"MessageType: stateREPLY\r\nState: None\r\n", 0, true},
        {"MessageType: StateRequest\r\nState: None\r\n", 1, true},
        {"MessageType: CryptoReply\r\n", 0, false},
        {"Content-Type: text/plain\r\n", 0, false},
        {"DH-MessageType: StateReply\r\n", 0, false},
    };
    for (const auto& c : cases) {
        Side none(ASYMNEGOTIATOR_NONE, -1, "carol");
        none.negotiator->Start();
        // Start's own message and event are discarded so the expectations see only the reaction to
        // the test message.
        none.owner.Take();
        none.owner.events.clear();
        // Once started, None stays established whatever arrives.
        EXPECT_EQ(none.Receive(c.headers), NEGOTIATOR_ESTABLISHED);
        EXPECT_EQ(none.owner.sent.size(), c.repliesSent) << c.headers;
        if (c.repliesSent) {
            EXPECT_EQ(Payload(none.owner.sent[0]), "MessageType: StateReply\r\nState: None");
        }
        if (c.established) {
            ASSERT_EQ(none.owner.events.size(), 1u);
            EXPECT_EQ(none.owner.events[0].event, NEGOTIATOR_EVENT_ESTABLISHED);
            EXPECT_EQ(none.owner.events[0].value, 1u);
            // The established event carries 1 and names the current peer.
            EXPECT_EQ(none.owner.events[0].text, "carol");
        } else {
            EXPECT_TRUE(none.owner.events.empty()) << c.headers;
        }
    }
}

TEST_F(NegotiatorTest, NonePairAndGroupExchange)
{
    Side a(ASYMNEGOTIATOR_NONE, -1, "bob");
    Side b(ASYMNEGOTIATOR_NONE, -1, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    // Each pair side sends one StateReply at Start and does not answer a reply, so the exchange
    // ends after one message each way.
    EXPECT_EQ(Deliver(a, b), 1u);
    EXPECT_EQ(Deliver(b, a), 1u);
    for (Side* side : {&a, &b}) {
        // Both sides end with the same two events: the one from Start, then the one from the
        // peer's reply.
        EXPECT_EQ(side->owner.EventNumbers(), (std::vector<int>{6, 1}));
        EXPECT_TRUE(side->owner.sent.empty());
        EXPECT_EQ(side->negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    }

    // A group joiner starts with a StateRequest, which the established member answers with a
    // StateReply.
    Side joiner(ASYMNEGOTIATOR_NONE, -1, "alice", true);
    joiner.negotiator->Start();
    // The peer is changed before the request arrives; the established event names the peer set at
    // that moment.
    a.negotiator->SetPeer("carol");
    EXPECT_EQ(Deliver(joiner, a), 1u);  // a state request
    EXPECT_EQ(Deliver(a, joiner), 1u);  // answered by a state reply
    EXPECT_EQ(a.owner.events.back().text, "carol");
    EXPECT_EQ(joiner.owner.EventNumbers(), (std::vector<int>{6, 1}));
    EXPECT_TRUE(joiner.owner.sent.empty());
}

TEST_F(NegotiatorTest, NoneStartedLateStillEstablishes)
{
    Side none(ASYMNEGOTIATOR_NONE, -1, "bob");
    // 11 units after construction without Start is past the timeout; Start still establishes, and
    // the established state does not time out 60 units later.
    g_now += 11;
    EXPECT_EQ(none.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(none.negotiator->Start(), NEGOTIATOR_ESTABLISHED);
    g_now += 60;
    EXPECT_EQ(none.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
}

// --- "Diffie-Hellman", one-to-one ------------------------------------------

TEST_F(NegotiatorTest, DiffieHellmanPairAgrees)
{
    // Every listed cipher in turn, so key derivation and block size are checked for each.
    for (const auto& cipher : ALL_CIPHERS) {
        Side a(ASYMNEGOTIATOR_DH, cipher.id, "bob");
        Side b(ASYMNEGOTIATOR_DH, cipher.id, "alice");
        EXPECT_EQ(a.negotiator->Start(), NEGOTIATOR_NEGOTIATING);
        b.negotiator->Start();

        ASSERT_EQ(a.owner.sent.size(), 1u);
        std::string pke = a.owner.sent[0];
        EXPECT_EQ(GetMimeHeader(pke, "DH-MessageType"), "PublicKeyExchange");
        // 342 characters is a 256-byte value in base64 without padding.
        EXPECT_EQ(GetMimeHeader(pke, "DH-PubKey").size(), 342u);
        auto* dhA = static_cast<seDHNegotiator*>(a.negotiator.get());
        auto* dhB = static_cast<seDHNegotiator*>(b.negotiator.get());
        // The key number header carries this side's own share in hex; the agreed key number is the
        // XOR of both shares.
        EXPECT_EQ(GetMimeHeader(pke, "DH-KeyNum"), UInt64ToHex(dhA->GetOwnKeyShare()));

        EXPECT_EQ(Deliver(a, b), 1u);
        EXPECT_EQ(b.owner.sent.size(), 2u);  // its public key and, at once, its state
        EXPECT_EQ(Deliver(b, a), 2u);
        // a establishes once it has b's key and state; b establishes only when a's state comes
        // back.
        EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
        EXPECT_EQ(Deliver(a, b), 1u);
        EXPECT_EQ(b.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);

        // XOR gives both sides the same key number whichever share each calls its own.
        uint64_t keyNum = dhA->GetOwnKeyShare() ^ dhB->GetOwnKeyShare();
        EXPECT_EQ(a.negotiator->GetKeyNum(), keyNum);
        EXPECT_EQ(b.negotiator->GetKeyNum(), keyNum);
        // Checked in both directions, so each side's encryptor matches the other's decryptor.
        EXPECT_TRUE(SameKey(a.negotiator.get(), b.negotiator.get())) << cipher.name;
        EXPECT_TRUE(SameKey(b.negotiator.get(), a.negotiator.get())) << cipher.name;
        EXPECT_EQ(a.negotiator->GetEncryptor()->BlockSize(), cipher.blockSize);

        for (Side* side : {&a, &b}) {
            // Both sides report the same four events; the second carries the key number, the third
            // and fourth carry 2, and the fourth names the peer.
            const std::vector<int> expected = {5, 7, 6, 1};
            EXPECT_EQ(side->owner.EventNumbers(), expected);
            EXPECT_EQ(side->owner.events[1].value, keyNum);
            EXPECT_EQ(side->owner.events[2].value, 2u);
            EXPECT_EQ(side->owner.events[3].value, 2u);
        }
        EXPECT_EQ(a.owner.events[3].text, "bob");
        EXPECT_EQ(b.owner.events[3].text, "alice");
    }
}

TEST_F(NegotiatorTest, StateMessageLayout)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    Deliver(a, b);
    ASSERT_EQ(b.owner.sent.size(), 2u);
    // The second of b's two messages is its state; the first is its public key.
    std::string payload = Payload(b.owner.sent[1]);
    std::string token = GetMimeHeader(payload, "DH-AuthState");
    // Headers come in this fixed order, and the key number is the agreed one, not b's own share.
    EXPECT_EQ(payload, "DH-MessageType: State\r\nDH-KeyNum: " + UInt64ToHex(b.negotiator->GetKeyNum()) +
                           "\r\nDH-State: Diffie-Hellman\r\nDH-AuthState: " + token);
    // Only the auth token's length is fixed here; its content is read back from the message
    // itself.
    EXPECT_EQ(token.size(), 43u);
}

TEST_F(NegotiatorTest, KeyFolding)
{
    unsigned char agreed[256];
    unsigned char key[16];
    // Folding XORs byte i of the agreed value into key byte i mod 16: with 256 equal bytes each
    // key byte receives 16 copies, which cancel to 0.
    memset(agreed, 1, sizeof(agreed));
    seDHNegotiator::FoldAgreedValue(agreed, 256, key, 16);
    for (unsigned char k : key)
        EXPECT_EQ(k, 0);
    memset(agreed, 0, sizeof(agreed));
    // Byte 255 lands on key byte 15 (255 mod 16), and bytes 3 and 19 both land on key byte 3,
    // giving 0x11 XOR 0x10 = 0x01.
    agreed[255] = 0xFF;
    agreed[3] = 0x11;
    agreed[19] = 0x10;
    seDHNegotiator::FoldAgreedValue(agreed, 256, key, 16);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(key[j], j == 15 ? 0xFF : j == 3 ? 0x01 : 0) << j;
}

TEST_F(NegotiatorTest, BadPublicKeyMessagesFailWithError2)
{
    Side probe(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "x");
    probe.negotiator->Start();
    std::string own = probe.owner.Take()[0];
    // A 256-byte value that is none of 0, 1, p or p - 1, the well-formed base for the length
    // cases.
    std::string good = std::string(255, '\x07') + '\x05';
    // The modulus p, built from the negotiator's own constants so the boundary values match what
    // it checks.
    CryptoPP::Integer p(seDHNegotiator::MODULUS, seDHNegotiator::KEY_SIZE);
    const struct
    {
        const char* what;
        std::string message;
    } cases[] = {
        {"255 bytes", PublicKeyMessage(good.substr(1), "0000000000000001")},
        {"257 bytes", PublicKeyMessage(good + 'x', "0000000000000001")},
        {"no key number", PublicKeyMessage(good, nullptr)},
        {"empty key number", PublicKeyMessage(good, "")},
        {"empty public key", Envelope("DH-MessageType: PublicKeyExchange\r\nDH-PubKey: \r\nDH-KeyNum: 01")},
        {"value 0", PublicKeyMessage(Number(0), "0000000000000001")},
        {"value 1", PublicKeyMessage(Number(1), "0000000000000001")},
        {"value p", PublicKeyMessage(Number(p), "0000000000000001")},
        {"value p - 1", PublicKeyMessage(Number(p - 1), "0000000000000001")},
        // Our own message reflected back: the shares cancel to key number 0.
        {"reflected", own},
    };
    for (const auto& c : cases) {
        Side side(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "mallory");
        // The reflected message must come from the very side that receives it, because a new Side
        // has a new share and only its own share cancels.
        if (std::string(c.what) == "reflected") {
            // Reflect this side's own message.
            side.negotiator->Start();
            std::string mine = side.owner.Take()[0];
            EXPECT_EQ(side.Receive(mine), NEGOTIATOR_FAILED) << c.what;
        } else {
            side.negotiator->Start();
            side.owner.Take();
            EXPECT_EQ(side.Receive(c.message), NEGOTIATOR_FAILED) << c.what;
        }
        // Every case fails with the public key error, reports one failure event carrying 2 and the
        // peer name, sends nothing and leaves the key number at 0.
        EXPECT_EQ(side.negotiator->GetError(), NEGOTIATOR_ERROR_PUBLIC_KEY) << c.what;
        ASSERT_EQ(side.owner.events.size(), 1u) << c.what;
        EXPECT_EQ(side.owner.events[0].event, NEGOTIATOR_EVENT_FAILED);
        EXPECT_EQ(side.owner.events[0].value, 2u);
        EXPECT_EQ(side.owner.events[0].text, "mallory");
        EXPECT_TRUE(side.owner.sent.empty()) << c.what;
        EXPECT_EQ(side.negotiator->GetKeyNum(), 0u) << c.what;
    }
}

TEST_F(NegotiatorTest, PeerShareEqualToOursFails)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    // b's genuine public key message, with only the key number replaced by a's own share so the
    // two shares would cancel.
    std::string fromB = b.owner.Take()[0];
    uint64_t shareA = static_cast<seDHNegotiator*>(a.negotiator.get())->GetOwnKeyShare();
    EXPECT_EQ(a.Receive(WithHeader(fromB, "DH-KeyNum", UInt64ToHex(shareA))), NEGOTIATOR_FAILED);
    EXPECT_EQ(a.negotiator->GetError(), NEGOTIATOR_ERROR_PUBLIC_KEY);
}

TEST_F(NegotiatorTest, StateMessageChecks)
{
    // Each case edits one header of b's state before a reads it: the message type and the hex key
    // number match without regard to case, the state name must match exactly, and a key number one
    // bit off, an empty auth state or one not made with the agreed key all fail.
    const struct
    {
        const char* what;
        const char* header;  // null: the message type's case only
        int flipBit;         // key number bit to flip, -1 none
        const char* value;
        bool accepted;
    } cases[] = {
        {"type in lower case", "DH-MessageType", -1, "state", true},
        {"upper-case key number", "DH-KeyNum", -1, nullptr, true},
        {"state name in other case", "DH-State", -1, "diffie-hellman", false},
        {"key number one bit off", "DH-KeyNum", 0, nullptr, false},
        {"empty auth state", "DH-AuthState", -1, "", false},
        {"foreign auth state", "DH-AuthState", -1, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
    };
    for (const auto& c : cases) {
        Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
        Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
        a.negotiator->Start();
        b.negotiator->Start();
        Deliver(a, b);
        std::vector<std::string> fromB = b.owner.Take();
        ASSERT_EQ(fromB.size(), 2u);
        // a first accepts b's public key and answers with its own state, which is discarded so
        // only a's reaction to the edited state remains.
        a.Receive(fromB[0]);
        a.owner.Take();
        std::string state = fromB[1];
        std::string value;
        if (c.value) {
            value = c.value;
        } else {
            // Without a value the agreed key number is sent in upper-case hex; flipBit 0 turns a
            // number ending in 0a into one ending in 0B.
            std::string hex = UInt64ToHex(b.negotiator->GetKeyNum() ^ (c.flipBit >= 0 ? 1ULL << c.flipBit : 0));
            for (char& ch : hex)
                if (ch >= 'a' && ch <= 'f')
                    ch = static_cast<char>(ch - 'a' + 'A');
            value = hex;
        }
        state = WithHeader(state, c.header, value);
        int result = a.Receive(state);
        if (c.accepted) {
            EXPECT_EQ(result, NEGOTIATOR_ESTABLISHED) << c.what;
            EXPECT_EQ(a.owner.EventNumbers(), (std::vector<int>{5, 7, 6, 1})) << c.what;
        } else {
            EXPECT_EQ(result, NEGOTIATOR_FAILED) << c.what;
            EXPECT_EQ(a.negotiator->GetError(), NEGOTIATOR_ERROR_STATE) << c.what;
            EXPECT_EQ(a.owner.EventNumbers(), (std::vector<int>{8})) << c.what;
            // The failure event carries 3 for state errors.
            EXPECT_EQ(a.owner.events[0].value, 3u);
        }
    }
}

TEST_F(NegotiatorTest, BadStateAfterConfirmationOnlyReports)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    Deliver(a, b);
    std::vector<std::string> fromB = b.owner.Take();
    a.Receive(fromB[0]);
    a.Receive(fromB[1]);
    ASSERT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    a.owner.events.clear();
    // Once established, a bad state only reports a failure event; the state stays established.
    EXPECT_EQ(a.Receive(WithHeader(fromB[1], "DH-State", "Other")), NEGOTIATOR_ESTABLISHED);
    EXPECT_EQ(a.owner.EventNumbers(), (std::vector<int>{8}));
    // A repeated good state reports the key again (the owner files it once).
    a.owner.events.clear();
    EXPECT_EQ(a.Receive(fromB[1]), NEGOTIATOR_ESTABLISHED);
    EXPECT_EQ(a.owner.EventNumbers(), (std::vector<int>{5, 7, 6, 1}));
}

TEST_F(NegotiatorTest, UnexpectedMessagesAreIgnored)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    // a's public key is held back, so the messages below reach a before any key has been accepted.
    std::string fromA = a.owner.Take()[0];
    // A state before any key, a session key one-to-one, an ordinary text.
    EXPECT_EQ(a.Receive(Envelope("DH-MessageType: State\r\nDH-KeyNum: 01\r\nDH-State: Diffie-Hellman\r\nDH-AuthState: x")),
              NEGOTIATOR_NEGOTIATING);
    // A session key is meant for group joiners, so a one-to-one side ignores it.
    EXPECT_EQ(a.Receive(Envelope("DH-MessageType: SessionKey\r\nDH-KeyNum: 01")), NEGOTIATOR_NEGOTIATING);
    EXPECT_EQ(a.Receive("Content-Type: text/plain\r\n\r\nhello"), NEGOTIATOR_NEGOTIATING);
    EXPECT_TRUE(a.owner.events.empty());
    EXPECT_TRUE(a.owner.sent.empty());
    // The held-back key arrives late and the exchange still completes on both sides.
    b.Receive(fromA);
    Deliver(b, a);
    Deliver(a, b);
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    EXPECT_EQ(b.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
}

TEST_F(NegotiatorTest, WithoutCipherFailedFromTheStart)
{
    Side dh(ASYMNEGOTIATOR_DH, -1, "bob");
    // Without a cipher the negotiator is failed from construction, yet no error code is set.
    EXPECT_EQ(dh.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(dh.negotiator->GetError(), NEGOTIATOR_ERROR_NONE);
    EXPECT_EQ(dh.negotiator->GetKeyLength(), 0);
    // Start still announces a public key even though the state stays failed.
    EXPECT_EQ(dh.negotiator->Start(), NEGOTIATOR_FAILED);
    ASSERT_EQ(dh.owner.sent.size(), 1u);
    EXPECT_EQ(GetMimeHeader(dh.owner.sent[0], "DH-MessageType"), "PublicKeyExchange");
}

// Seed reader that throws the library's random-device error on every call.
static void UnreadableSeed(CryptoPP::byte*, size_t)
{
    throw CryptoPP::OS_RNG_Err("random device unreadable");
}

TEST_F(NegotiatorTest, UnreadableRandomDeviceFailsTheNegotiation)
{
    stSetSeedReader(UnreadableSeed);
    std::unique_ptr<Side> side;
    // The exception is caught during construction and logged to standard output, which is captured
    // here to check the log line.
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(side.reset(new Side(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob")));
    std::string log = testing::internal::GetCapturedStdout();
    stSetSeedReader(nullptr);
    // Only the prefix of the logged line is checked.
    EXPECT_NE(log.find("CryptoPP Exception : "), std::string::npos);
    EXPECT_EQ(side->negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(side->negotiator->Start(), NEGOTIATOR_FAILED);
    EXPECT_TRUE(side->owner.sent.empty());  // no key pair to announce
}

TEST_F(NegotiatorTest, TimedOutNegotiatorCanStillComplete)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_CAST_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_CAST_128, "alice");
    a.negotiator->Start();
    // 11 units after construction a has timed out, yet messages that arrive afterwards still
    // complete the exchange for both sides.
    g_now += 11;
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(a.negotiator->GetError(), NEGOTIATOR_ERROR_TIMEOUT);
    b.negotiator->Start();
    Deliver(a, b);
    Deliver(b, a);
    Deliver(a, b);
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    EXPECT_EQ(b.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    EXPECT_TRUE(SameKey(a.negotiator.get(), b.negotiator.get()));
}

TEST_F(NegotiatorTest, AcceptedPublicKeyRestartsTheTimer)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    // After 8 units b's accepted key restarts a's timer: at 16 units, 8 after the restart, a still
    // negotiates; at 19, 11 after the restart, it has timed out.
    g_now += 8;
    Deliver(b, a);  // restarts a's timer
    g_now += 8;
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_NEGOTIATING);
    g_now += 3;
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(a.negotiator->GetError(), NEGOTIATOR_ERROR_TIMEOUT);
}

TEST_F(NegotiatorTest, MissingCipherObjectsNeverReportAKey)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    a.negotiator->Start();
    b.negotiator->Start();
    {
        NoCiphers none;  // b cannot make its cipher objects
        Deliver(a, b);
    }
    // b still answers with its public key and state, but without cipher objects its auth state
    // header is empty.
    EXPECT_EQ(b.negotiator->GetEncryptor(), nullptr);
    std::vector<std::string> fromB = b.owner.Take();
    ASSERT_EQ(fromB.size(), 2u);
    EXPECT_EQ(GetMimeHeader(fromB[1], "DH-AuthState"), "");
    for (const auto& m : fromB)
        a.Receive(m);
    // a rejects the empty auth state with a state error; the state a sent on accepting b's key
    // then makes b fail the same way, and neither side reports a ready key.
    EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(a.negotiator->GetError(), NEGOTIATOR_ERROR_STATE);
    Deliver(a, b);
    EXPECT_EQ(b.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(b.negotiator->GetError(), NEGOTIATOR_ERROR_STATE);
    for (Side* side : {&a, &b})
        for (const auto& e : side->owner.events)
            EXPECT_NE(e.event, NEGOTIATOR_EVENT_KEY_READY);
}

// --- "Diffie-Hellman", group join ------------------------------------------

TEST_F(NegotiatorTest, GroupJoinReceivesTheConversationKey)
{
    // The three 128-bit ciphers, covering both 16-byte and 8-byte blocks in the key wrap.
    for (int cipher : {SYMCIPHER_AES_128, SYMCIPHER_CAST_128, SYMCIPHER_3DES_128}) {
        Side a(ASYMNEGOTIATOR_DH, cipher, "bob");
        Side b(ASYMNEGOTIATOR_DH, cipher, "alice");
        Negotiate(a, b);
        ASSERT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);

        Side c(ASYMNEGOTIATOR_DH, cipher, "alice", true);
        c.negotiator->Start();
        ASSERT_EQ(c.owner.sent.size(), 1u);
        // A group joiner's public key message carries no key number, since it takes over the
        // conversation's key instead of agreeing a new one.
        EXPECT_EQ(GetMimeHeader(c.owner.sent[0], "DH-KeyNum"), "");

        // The joiner's name must be in a's group for a to hand out the key.
        a.owner.group = {"bob", "carol"};
        a.negotiator->SetPeer("carol");
        a.owner.events.clear();
        Deliver(c, a);  // a answers with a session key, then its state
        std::vector<std::string> fromA = a.owner.Take();
        ASSERT_EQ(fromA.size(), 2u);
        EXPECT_EQ(GetMimeHeader(fromA[0], "DH-MessageType"), "SessionKey");
        EXPECT_EQ(GetMimeHeader(fromA[0], "Rcpt"), "carol");
        // 22 characters is 16 bytes in base64 without padding, the key length of these ciphers.
        EXPECT_EQ(GetMimeHeader(fromA[0], "DH-SessionKey").size(), 22u);
        EXPECT_EQ(GetMimeHeader(fromA[1], "DH-MessageType"), "State");

        c.Receive(fromA[0]);
        // The joiner takes over a's key number and key instead of agreeing its own.
        EXPECT_EQ(c.negotiator->GetKeyNum(), a.negotiator->GetKeyNum());
        EXPECT_TRUE(SameKey(a.negotiator.get(), c.negotiator.get())) << cipher;
        EXPECT_EQ(c.owner.sent.size(), 1u);  // its own state, in the same call
        c.Receive(fromA[1]);
        EXPECT_EQ(c.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
        EXPECT_EQ(c.owner.EventNumbers(), (std::vector<int>{5, 7, 6, 1}));

        // A second session key (another participant) is ignored.
        c.owner.events.clear();
        c.Receive(fromA[0]);
        EXPECT_TRUE(c.owner.events.empty());

        // a checks the newcomer's state.
        std::vector<std::string> fromC = c.owner.Take();
        ASSERT_EQ(fromC.size(), 1u);
        // a accepts the newcomer's state and reports the same four key events again.
        a.Receive(fromC[0]);
        EXPECT_EQ(a.owner.EventNumbers(), (std::vector<int>{5, 7, 6, 1}));
        EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    }
}

TEST_F(NegotiatorTest, KeyWrapOfEightByteBlocks)
{
    unsigned char key[16];
    FillKey(key, 0x30);
    std::unique_ptr<CryptoPP::BlockCipher> enc(env.ciphers.CreateCipher(SYMCIPHER_CAST_128, true, key, 0));
    std::unique_ptr<CryptoPP::BlockCipher> dec(env.ciphers.CreateCipher(SYMCIPHER_CAST_128, false, key, 0));
    unsigned char data[16];
    FillKey(data, 0x90);
    unsigned char manual[16];
    memcpy(manual, data, 16);
    // With an 8-byte block the wrap encrypts the first block once and the block at offset 8 twice,
    // exactly as the manual steps below repeat.
    seDHNegotiator::EncryptKeyBuffer(enc.get(), data, 16);
    enc->ProcessBlock(manual);
    enc->ProcessBlock(manual + 8);
    enc->ProcessBlock(manual + 8);
    EXPECT_EQ(memcmp(data, manual, 16), 0);
    // Decrypting restores the original bytes, so the two operations are inverses.
    seDHNegotiator::DecryptKeyBuffer(dec.get(), data, 16);
    unsigned char original[16];
    FillKey(original, 0x90);
    EXPECT_EQ(memcmp(data, original, 16), 0);
}

TEST_F(NegotiatorTest, BadSessionKeysFailWithError4)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    Negotiate(a, b);
    Side probe(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice", true);
    probe.negotiator->Start();
    a.owner.group = {"bob", "carol"};
    a.negotiator->SetPeer("carol");
    Deliver(probe, a);
    // The first of a's two answers is the session key message; each case edits one header of it,
    // so the header must be present, DH-PubKey included.
    std::string sessionKey = a.owner.Take()[0];

    const struct
    {
        const char* what;
        const char* header;
        std::string value;
    } cases[] = {
        {"key number 0", "DH-KeyNum", "0000000000000000"},
        {"empty key number", "DH-KeyNum", ""},
        {"short key", "DH-SessionKey", "AAAAAAAAAAAAAAAAAAAA"},
        {"long key", "DH-SessionKey", "AAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"public key 1", "DH-PubKey", Base64Encode(Number(1))},
        {"short public key", "DH-PubKey", "AAAA"},
    };
    // A fresh joiner rejects each edited message with the session key error, reports one failure
    // event carrying 4 and sends no state.
    for (const auto& c : cases) {
        Side joiner(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice", true);
        joiner.negotiator->Start();
        joiner.owner.Take();
        EXPECT_EQ(joiner.Receive(WithHeader(sessionKey, c.header, c.value)), NEGOTIATOR_FAILED) << c.what;
        EXPECT_EQ(joiner.negotiator->GetError(), NEGOTIATOR_ERROR_SESSION_KEY) << c.what;
        EXPECT_EQ(joiner.owner.EventNumbers(), (std::vector<int>{8})) << c.what;
        EXPECT_EQ(joiner.owner.events[0].value, 4u);
        EXPECT_TRUE(joiner.owner.sent.empty()) << c.what;
    }
}

TEST_F(NegotiatorTest, NoWrapCipherMeansNoSessionKey)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    Negotiate(a, b);
    Side c(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice", true);
    c.negotiator->Start();
    std::string join = c.owner.sent[0];

    a.owner.group = {"bob", "carol"};
    a.negotiator->SetPeer("carol");
    {
        NoCiphers none;
        // Without cipher objects a cannot wrap the key, and it sends neither the session key nor
        // its state.
        a.Receive(join);
    }
    EXPECT_TRUE(a.owner.sent.empty());  // the key never travels in clear

    // With ciphers back, the same join is answered normally: since nothing went out before, the
    // newcomer still counts as not yet served.
    a.Receive(join);
    std::vector<std::string> fromA = a.owner.Take();
    ASSERT_EQ(fromA.size(), 2u);
    {
        NoCiphers none;
        // A joiner that cannot make cipher objects cannot unwrap the key and fails.
        c.Receive(fromA[0]);
    }
    EXPECT_EQ(c.negotiator->GetState(), NEGOTIATOR_FAILED);
    EXPECT_EQ(c.negotiator->GetError(), NEGOTIATOR_ERROR_SESSION_KEY);
}

TEST_F(NegotiatorTest, EstablishedIgnoresBadJoinKeys)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    Negotiate(a, b);
    a.owner.group = {"bob", "carol"};
    CryptoPP::Integer p(seDHNegotiator::MODULUS, seDHNegotiator::KEY_SIZE);
    // Zero, one, p and a 255-byte value are each ignored by the established side: nothing is sent
    // and the state is kept.
    for (const std::string& key : {Number(0), Number(1), Number(p), std::string(255, '\x03')}) {
        a.Receive(PublicKeyMessage(key, nullptr));
        EXPECT_TRUE(a.owner.sent.empty());
        EXPECT_EQ(a.negotiator->GetState(), NEGOTIATOR_ESTABLISHED);
    }
}

TEST_F(NegotiatorTest, TheKeyGoesOnlyToANewcomerOfAGroupAndOnlyOnce)
{
    Side a(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "bob");
    Side b(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice");
    Negotiate(a, b);
    // A well-formed key exchange, as anybody can send it in anybody's name.
    Side asker(ASYMNEGOTIATOR_DH, SYMCIPHER_AES_128, "alice", true);
    asker.negotiator->Start();
    // The same exchange is replayed under each sender name, because the message itself names no
    // sender.
    const std::string exchange = asker.owner.Take()[0];

    // A key goes out only when the group set is non-empty, the sender is in it and has not been
    // served before; OnUserLeft makes a returning sender count as new. Each served step answers
    // with a session key addressed to the sender, then a's state.
    const struct
    {
        const char* what;
        std::set<std::string> group;  // empty: one-to-one
        const char* sender;
        bool leftBefore;              // the sender left the group (and came back) before
        size_t answers;               // messages sent: a session key and a state, or none
    } steps[] = {
        {"the peer of a one-to-one conversation", {}, "bob", false, 0},
        {"someone else in a one-to-one conversation", {}, "mallory", false, 0},
        {"a stranger to a group", {"bob", "carol"}, "mallory", false, 0},
        {"a newcomer of the group", {"bob", "carol"}, "carol", false, 2},
        {"the newcomer again", {"bob", "carol"}, "carol", false, 0},
        {"the newcomer after leaving and joining again", {"bob", "carol"}, "carol", true, 2},
        {"another newcomer", {"bob", "carol", "dave"}, "dave", false, 2},
    };
    for (const auto& step : steps) {
        // Steps run in order on one negotiator, so whether a sender was already served carries
        // over from step to step.
        a.owner.group = step.group;
        if (step.leftBefore)
            a.negotiator->OnUserLeft(step.sender);
        a.negotiator->SetPeer(step.sender);
        EXPECT_EQ(a.Receive(exchange), NEGOTIATOR_ESTABLISHED) << step.what;
        std::vector<std::string> sent = a.owner.Take();
        ASSERT_EQ(sent.size(), step.answers) << step.what;
        if (step.answers != 0) {
            EXPECT_EQ(GetMimeHeader(sent[0], "DH-MessageType"), "SessionKey") << step.what;
            EXPECT_EQ(GetMimeHeader(sent[0], "Rcpt"), step.sender) << step.what;
            EXPECT_EQ(GetMimeHeader(sent[1], "DH-MessageType"), "State") << step.what;
        }
    }
}
