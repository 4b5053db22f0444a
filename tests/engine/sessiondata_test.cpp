/*
 * Tests the per-conversation state: the twelve-second hold while a request is pending, the notices
 * that announce each participant's crypto level, the capped participant and key tables, the order
 * in which negotiator kinds are tried, the held-message queues and their flushes, and the wait
 * that holds control messages back while an underlayer is looked for. Each test builds a Side
 * (alice talking to bob) under a scoped fake clock, registries and configuration. Time moves only
 * through clock.Advance. Results are read back from the log and from the lines each side received
 * through TakeServerLines and TakeClientLines.
 */
#include <gtest/gtest.h>

#include <thread>

#include "convnet.h"
#include "engine/nickconverter.h"
#include "engine/sessiondata.h"

namespace
{

using convnet::Line;
using convnet::Side;

using convnet::FakeNegotiator;

class SessionDataTest : public testing::Test
{
protected:
    // Replaces the conversation's negotiator with n and deletes the old one. It wires n's events
    // and requests back into the conversation, so that a later n->Event reaches seSessionData as a
    // real negotiator's would.
    void Install(FakeNegotiator* n)
    {
        delete c().negotiator;
        c().negotiator = n;
        n->SetEventListener(&c());
        n->SetRequestForwarder(&c());
    }
    // The conversation under test; side owns it.
    seSessionData& c() { return *side.data(); }
    // Only the log lines carrying the notification prefix, in the order they were written.
    std::vector<std::string> Notices() { return config.LogLines("*** event notification"); }

    // These members are declared before side, so C++ destroys side first and the clock, registries
    // and configuration are still in place while the conversation is torn down.
    convnet::ScopedClock clock;
    convnet::ScopedRegistries registries;
    convnet::ScopedConfig config;
    Side side{"alice", "bob"};
};

// With no timer armed the conversation is ready. Once armed, it stays held up to and including
// twelve seconds and is ready only after them.
TEST_F(SessionDataTest, PendingRequestHoldsMessagesForTwelveSeconds)
{
    EXPECT_EQ(c().underlayerState, UNDERLAYER_WAITING);
    EXPECT_FALSE(c().IsRequestTimeoutArmed());
    EXPECT_TRUE(c().IsReadyToRelay());

    c().StartRequestTimeout();
    clock.Advance(12);
    EXPECT_FALSE(c().IsReadyToRelay());
    // Restarting at t=12 moves the limit: still held at t=24, ready at t=25.
    c().StartRequestTimeout();  // restarts the twelve seconds
    clock.Advance(12);
    EXPECT_FALSE(c().IsReadyToRelay());
    clock.Advance(1);
    EXPECT_TRUE(c().IsReadyToRelay());

    // Detecting an underlayer lifts the hold at once, whether or not the timer is armed, and also
    // turns the local layer off.
    c().StartRequestTimeout();
    c().DisableLayerForUnderlayer();
    EXPECT_TRUE(c().IsReadyToRelay());
    EXPECT_FALSE(c().layerOn);
}

// A pending participant that stays silent is announced once, after more than twelve seconds. The
// notice text depends on whether the peer showed a via and whether a negotiator is in place. A via
// with no negotiator gives no notice at all.
TEST_F(SessionDataTest, SilentParticipantsAreAnnouncedOnceByWhatTheyShowed)
{
    struct Case
    {
        bool via;
        bool negotiator;
        const char* notice;  // null: none, and the participant stays pending
    };
    const Case cases[] = {
        {false, false, "*** event notification #1: *** NO PROXY bob *** ***\n"},
        {true, true, "*** event notification #1: *** RPROXYERR bob *** ***\n"},
        {true, false, nullptr},
    };
    for (const Case& k : cases)
    {
        Side fresh("alice", "bob");
        seSessionData& d = *fresh.data();
        // The log is cleared so that Notices() sees only this case's lines.
        config.ClearLog();
        d.SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
        if (k.via)
            d.SetPeerVia("VornServer");
        if (k.negotiator)
            d.negotiator = g_asymCipherListManager->CreateNegotiator(0, -1, "alice", "TEST");

        // At exactly twelve seconds nothing is announced yet; one more second crosses the limit.
        clock.Advance(12);
        d.CheckUserTimeouts();
        EXPECT_TRUE(Notices().empty());
        clock.Advance(1);
        d.CheckUserTimeouts();
        // The second check in the same instant shows that a participant is announced only once.
        d.CheckUserTimeouts();
        std::vector<std::string> notices = Notices();
        if (k.notice != nullptr)
        {
            ASSERT_EQ(notices.size(), 1u) << k.notice;
            EXPECT_EQ(notices[0], k.notice);
            EXPECT_EQ(d.GetUserLevel("bob"), CRYPTO_LEVEL_NONE);
        }
        else
        {
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(d.GetUserLevel("bob"), CRYPTO_LEVEL_PENDING);
        }
    }
}

// Names that were never added read as pending with value 0. Setting a value or a via for such a
// name adds no entry, so the count stays 0 and no via is recorded.
TEST_F(SessionDataTest, UnknownParticipantsAndKeysGiveDefaults)
{
    EXPECT_EQ(c().GetUserLevel("nobody"), CRYPTO_LEVEL_PENDING);
    EXPECT_EQ(c().GetUserValue("nobody"), 0);
    c().SetUserValue("nobody", 5);
    c().SetPeerVia("x");
    EXPECT_EQ(c().GetUserCount(), 0);
    EXPECT_FALSE(c().PeerHasVia());
    // An unknown key number has level NONE and no decryptor, and with no current key there is no
    // encryptor.
    EXPECT_EQ(c().GetKeyLevel(0x1234), CRYPTO_LEVEL_NONE);
    EXPECT_EQ(c().GetDecryptor(0x1234), nullptr);
    EXPECT_EQ(c().GetCurrentEncryptor(), nullptr);
}

TEST_F(SessionDataTest, ParticipantsStopAtTheCap)
{
    // The loop counts the table itself rather than i, so it stops exactly at the cap whatever the
    // Side started with.
    for (size_t i = 0; static_cast<size_t>(c().GetUserCount()) < SESSION_USER_CAP; ++i)
        ASSERT_NE(c().SetUserLevel("u" + std::to_string(i), CRYPTO_LEVEL_PENDING), nullptr);
    // A new name past the cap is refused with null and the count stays at the cap.
    EXPECT_EQ(c().SetUserLevel("one-too-many", CRYPTO_LEVEL_PENDING), nullptr);
    EXPECT_EQ(static_cast<size_t>(c().GetUserCount()), SESSION_USER_CAP);
    // A known participant still changes level.
    ASSERT_NE(c().SetUserLevel("u0", CRYPTO_LEVEL_DH), nullptr);
    EXPECT_EQ(c().GetUserLevel("u0"), CRYPTO_LEVEL_DH);
}

// The events are replayed in the order a negotiator sends them. KEY_READY files the key, KEY_NUM
// makes it current, LEVEL 2 sets the DH level, and ESTABLISHED for bob produces the single
// announcement.
TEST_F(SessionDataTest, ConfirmedKeyIsFiledOnceAndAnnounced)
{
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    FakeNegotiator* n = new FakeNegotiator("Diffie-Hellman", 2, 1300, 0xabcdef0123456789ull);
    Install(n);
    // The table entry records the ids the conversation holds when the key is filed, so they must
    // be set before KEY_READY.
    c().asymId = 100;
    c().symId = 1300;
    n->SetState(NEGOTIATOR_ESTABLISHED);
    n->Event(NEGOTIATOR_EVENT_KEY_READY, 0, nullptr);
    n->Event(NEGOTIATOR_EVENT_KEY_NUM, 0xabcdef0123456789ull, nullptr);
    n->Event(NEGOTIATOR_EVENT_LEVEL, 2, nullptr);
    n->Event(NEGOTIATOR_EVENT_ESTABLISHED, 2, "bob");

    ASSERT_EQ(c().GetKeyTable().size(), 1u);
    EXPECT_EQ(c().currentKeyNum, 0xabcdef0123456789ull);
    EXPECT_EQ(c().negotiatedLevel, CRYPTO_LEVEL_DH);
    EXPECT_EQ(c().GetKeyLevel(0xabcdef0123456789ull), CRYPTO_LEVEL_DH);
    EXPECT_EQ(c().GetKeyTable()[0]->asymId, 100);
    EXPECT_EQ(c().GetKeyTable()[0]->symId, 1300);
    EXPECT_EQ(c().GetCurrentEncryptor(), n->GetEncryptor());
    EXPECT_EQ(c().GetPeerLevel(), CRYPTO_LEVEL_DH);
    EXPECT_EQ(Notices(), std::vector<std::string>{
                             "*** event notification #2: *** DH bob *** (AES-128 bits) ***\n"});

    // The same number again is not filed twice; a second negotiator with that
    // number keeps (and later deletes) its own cipher objects.
    FakeNegotiator* again = new FakeNegotiator("Diffie-Hellman", 2, 1300, 0xabcdef0123456789ull, 'x');
    // Install deletes n first. The entry already filed under the same number must not take again's
    // decryptor.
    Install(again);
    again->Event(NEGOTIATOR_EVENT_KEY_READY, 0, nullptr);
    EXPECT_EQ(c().GetKeyTable().size(), 1u);
    EXPECT_NE(c().GetDecryptor(0xabcdef0123456789ull), again->GetDecryptor());
}

// Key 1 is current, then keys 2 through CAP+1 are filed. That makes one more than the cap, so one
// key goes. With a cap of 4, keys 1 to 5 leave 1, 3, 4 and 5: key 2 is the oldest key that is not
// current.
TEST_F(SessionDataTest, KeyTableKeepsTheCurrentKeyAndDropsTheOldestOtherAtItsCap)
{
    // Each fresh negotiation files a key; key 1 stays the one texts leave under.
    convnet::InstallKey(c(), 1);
    for (uint64_t num = 2; num <= SESSION_KEY_CAP + 1; ++num)
    {
        // This negotiator lives on the stack; it is installed only so that its KEY_READY reaches
        // the conversation.
        FakeNegotiator n("Diffie-Hellman", 2, 1300, num);
        Install(&n);
        n.Event(NEGOTIATOR_EVENT_KEY_READY, 0, nullptr);
        // Cleared so that the next Install, which deletes the current negotiator, never deletes
        // this stack object.
        c().negotiator = nullptr;
    }
    EXPECT_EQ(c().GetKeyTable().size(), SESSION_KEY_CAP);
    EXPECT_NE(c().GetDecryptor(1), nullptr);
    EXPECT_EQ(c().GetDecryptor(2), nullptr);
    EXPECT_NE(c().GetDecryptor(3), nullptr);
    EXPECT_NE(c().GetDecryptor(SESSION_KEY_CAP + 1), nullptr);
    EXPECT_EQ(c().currentKeyNum, 1u);
}

// Each case gives a fresh conversation one call to NotifyCryptoLevel. The case then checks the
// single notice or its absence, the recorded level, and that a repeat call adds nothing. The
// "proxy error" and "failed pair" cases differ only in asymId, yet only the first is announced.
TEST_F(SessionDataTest, NoticesFollowLevelErrorAndGroup)
{
    struct Case
    {
        const char* what;
        int level;
        int error;
        bool group;           // a group negotiator is in place
        bool established;     // the negotiator is established
        int asymId;
        int value;            // the peer's value
        const char* notice;   // null: suppressed
    };
    const Case cases[] = {
        {"nocrypt", 1, 0, false, true, 0, 0, "#1: *** NOCRYPT bob ***"},
        {"dh", 2, 0, false, true, 100, 0, "#2: *** DH bob *** (AES-128 bits)"},
        {"dh group", 2, 0, true, true, 100, 0, "#4: *** DH *** CHAT GROUP (bob) *** *** (AES-128 bits)"},
        {"rsa", 3, 0, false, true, 100, 0, "#6: *** RSA bob *** (AES-128 bits)"},
        {"rsa value 1", 3, 0, false, true, 100, 1, "#7: *** RSA bob *** (AES-128 bits)"},
        {"rsa value 2", 3, 0, false, true, 100, 2, "#8: *** RSA bob *** (AES-128 bits)"},
        {"rsa group", 3, 0, true, true, 100, 0, "#5: *** RSA *** CHAT GROUP (bob) *** *** (AES-128 bits)"},
        {"diffproto", 1, 3, true, false, 100, 0, "#1: *** DIFFPROTO *** CHAT GROUP (bob) *** ***"},
        {"proxy error", 1, 2, false, false, 0, 0, "#1: *** RPROXYERR bob ***"},
        {"dh with error", 2, 4, false, true, 100, 0, "#2: *** RPROXYERR bob *** (AES-128 bits)"},
        {"failed pair", 1, 2, false, false, 100, 0, nullptr},
    };
    for (const Case& k : cases)
    {
        Side fresh("alice", "bob");
        seSessionData& d = *fresh.data();
        config.ClearLog();
        // The negotiator is set directly, without Install. Only its group flag and state matter
        // here, since no events are replayed.
        FakeNegotiator* n = new FakeNegotiator("Diffie-Hellman", 2, 1300, 7);
        n->SetGroup(k.group);
        n->SetState(k.established ? NEGOTIATOR_ESTABLISHED : NEGOTIATOR_FAILED);
        d.negotiator = n;
        d.asymId = k.asymId;
        d.SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
        // The peer's value changes only the number in the RSA notice (cases rsa, rsa value 1 and
        // rsa value 2).
        d.SetUserValue("bob", k.value);

        d.NotifyCryptoLevel(k.level, k.group, k.error);
        std::vector<std::string> notices = Notices();
        if (k.notice != nullptr)
        {
            ASSERT_EQ(notices.size(), 1u) << k.what;
            EXPECT_EQ(notices[0], std::string("*** event notification ") + k.notice + " ***\n") << k.what;
        }
        else
        {
            EXPECT_TRUE(notices.empty()) << k.what;
        }
        // The level is recorded even when the notice is suppressed, and the
        // same level is never announced twice.
        EXPECT_EQ(d.GetPeerLevel(), k.level) << k.what;
        // The same level again gives no second notice, so the count is unchanged.
        d.NotifyCryptoLevel(k.level, k.group, k.error);
        EXPECT_EQ(Notices().size(), notices.size()) << k.what;
    }
}

// Group notices are kept while each one follows the previous within eight seconds. The gap from
// t=0 to t=5 is 5 s, so the group form is kept. The gap from t=5 to t=14 is 9 s, so the third
// notice names only bob, although the group flag is still passed.
TEST_F(SessionDataTest, GroupSubjectLastsWhileNoticesComeWithinEightSeconds)
{
    c().asymId = 0;
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    c().NotifyCryptoLevel(1, true, 0);
    clock.Advance(5);
    // The participant is set back to pending; otherwise the repeated level 1 would count as
    // already announced and be suppressed.
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    c().NotifyCryptoLevel(1, true, 0);
    clock.Advance(9);
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    c().NotifyCryptoLevel(1, true, 0);
    EXPECT_EQ(Notices(), (std::vector<std::string>{
                             "*** event notification #1: *** NOCRYPT *** CHAT GROUP (bob) *** *** ***\n",
                             "*** event notification #1: *** NOCRYPT *** CHAT GROUP (bob) *** *** ***\n",
                             "*** event notification #1: *** NOCRYPT bob *** ***\n"}));
}

// AdvanceNegotiation picks the next negotiator kind from the current ids. A reply negotiator
// already in place sends the step straight to None and keeps its reply flag. In every case the new
// negotiator is not started and the conversation is not finished.
TEST_F(SessionDataTest, FallbackOrderOfNegotiatorKinds)
{
    struct Case
    {
        int asymId;
        int symId;
        bool reply;  // a one-to-one negotiator made for a reply is in place
        int nextAsym;
        int nextSym;
        const char* name;
    };
    const Case cases[] = {
        {-1, 1300, false, 100, 1300, "Diffie-Hellman"},
        {-1, -1, false, 0, -1, "None"},
        {100, 1300, true, 0, -1, "None"},
        {0, -1, true, 0, -1, "None"},
    };
    for (const Case& k : cases)
    {
        Side fresh("alice", "bob");
        seSessionData& d = *fresh.data();
        d.asymId = k.asymId;
        d.symId = k.symId;
        if (k.reply)
        {
            // A one-to-one negotiator made for a reply, built from the case's own ids.
            d.negotiator = g_asymCipherListManager->CreateNegotiator(k.asymId, k.symId, "alice", "TEST");
            d.negotiator->SetReply(true);
        }
        d.AdvanceNegotiation();
        EXPECT_EQ(d.asymId, k.nextAsym);
        EXPECT_EQ(d.symId, k.nextSym);
        ASSERT_NE(d.negotiator, nullptr);
        EXPECT_STREQ(d.negotiator->GetName(), k.name);
        EXPECT_EQ(d.negotiator->IsReply(), k.reply);
        EXPECT_FALSE(d.negotiator->IsStarted());
        EXPECT_EQ(d.finished, 0);
    }
}

// An established negotiator finishes the conversation, disarms the request timer and stays in
// place. A failed group negotiator is dropped instead: symId falls back to -1 and every
// participant, including the one already at DH, goes to NONE.
TEST_F(SessionDataTest, EstablishedNegotiationFinishesAndFailedGroupIsDropped)
{
    c().StartRequestTimeout();
    FakeNegotiator* n = new FakeNegotiator("Diffie-Hellman", 2, 1300, 7);
    n->SetState(NEGOTIATOR_ESTABLISHED);
    Install(n);
    c().AdvanceNegotiation();
    EXPECT_EQ(c().finished, 1);
    EXPECT_FALSE(c().IsRequestTimeoutArmed());
    EXPECT_EQ(c().negotiator, n);

    Side group("alice", "bob");
    seSessionData& g = *group.data();
    g.SetUserLevel("bob", CRYPTO_LEVEL_DH);
    g.SetUserLevel("carol", CRYPTO_LEVEL_PENDING);
    g.symId = 1300;
    FakeNegotiator* failed = new FakeNegotiator("Diffie-Hellman", 2, 1300, 7);
    failed->SetGroup(true);
    failed->SetState(NEGOTIATOR_FAILED);
    g.negotiator = failed;
    g.AdvanceNegotiation();
    EXPECT_EQ(g.negotiator, nullptr);
    EXPECT_EQ(g.symId, -1);
    EXPECT_EQ(g.GetUserLevel("bob"), CRYPTO_LEVEL_NONE);
    EXPECT_EQ(g.GetUserLevel("carol"), CRYPTO_LEVEL_NONE);
    EXPECT_EQ(g.finished, 0);
}

// The first pass starts the negotiator and holds messages. By t=11 the further passes find that it
// has given up. Held messages are then released with no notice and no level, while the negotiator
// itself is kept.
TEST_F(SessionDataTest, NegotiatorThatGivesUpReleasesTheHeldMessagesWithoutNotice)
{
    c().SetUserLevel("bob", CRYPTO_LEVEL_PENDING);
    c().StartRequestTimeout();
    c().asymId = 100;
    c().symId = 1300;
    c().negotiator = g_asymCipherListManager->CreateNegotiator(100, 1300, "alice", "TEST");
    c().PassToNegotiator("\r\n\r\n");
    EXPECT_TRUE(c().negotiator->IsStarted());
    EXPECT_FALSE(c().IsReadyToRelay());

    clock.Advance(11);
    c().PassToNegotiator("\r\n\r\n");
    c().PassToNegotiator("\r\n\r\n");
    EXPECT_TRUE(c().IsReadyToRelay());
    EXPECT_FALSE(c().IsRequestTimeoutArmed());
    EXPECT_EQ(c().GetPeerLevel(), CRYPTO_LEVEL_NONE);
    EXPECT_TRUE(Notices().empty());
    // It stays in place: a late answer could still establish it.
    ASSERT_NE(c().negotiator, nullptr);
    EXPECT_STREQ(c().negotiator->GetName(), "Diffie-Hellman");
}

// --- Queues ------------------------------------------------------------------

// A parser that drops texts reading "drop" and, once, queues a further
// message into its own conversation while a flush runs.
class QueueingParser : public seParser
{
public:
    using seParser::seParser;
    // A text reading "queue-more" queues "late" into this conversation from inside a flush. This
    // checks that QueueMessage can be called while FlushQueue runs.
    RelayFlags ProcessOutgoing(seAbstractMessage* message) override
    {
        testnet::LineMessage* m = static_cast<testnet::LineMessage*>(message);
        if (m->text == "queue-more")
            sessionData->QueueMessage(testnet::LineMessage::Text("bob", "", "late"), false);
        return m->text == "drop" ? RELAY_DROP : 0;
    }
    // Incoming texts are dropped by the same rule, so both directions of a flush can be checked.
    RelayFlags ProcessIncoming(seAbstractMessage* message) override
    {
        return static_cast<testnet::LineMessage*>(message)->text == "drop" ? RELAY_DROP : 0;
    }
};

class QueueingSession : public testnet::Session
{
public:
    QueueingSession() : testnet::Session(nullptr, nullptr) {}
    // Every flush of this session's conversation goes through QueueingParser.
    seParser* CreateParser() override { return new QueueingParser(sessionData); }
    // Records whether the user is still in the conversation, and its prefix, at the moment of the
    // callback. This shows what state the conversation is in when it notifies.
    void OnUserNameChanged(const std::string& user) override
    {
        // The conversation calls back while it goes: it must still be whole.
        seSessionData* d = GetSessionData();
        std::string prefix = "?";
        GetNickConverter()->GetPrefix(user, prefix);
        changes.push_back(user + (d != nullptr && d->HasUser(user) ? " present" : " missing") + " [" +
                          prefix + "]");
    }
    // One entry per callback, in the form "name present|missing [prefix]".
    std::vector<std::string> changes;
};

// Keeps only each line's body, so whole sequences can be compared.
std::vector<std::string> Texts(const std::vector<Line>& lines)
{
    std::vector<std::string> out;
    for (const Line& l : lines)
        out.push_back(l.body);
    return out;
}

// Flushing an empty queue succeeds in both directions. The test then checks order, dropping,
// deletion and the direction each held message is written toward.
TEST_F(SessionDataTest, FlushWritesHeldMessagesInOrderTowardTheirSide)
{
    QueueingSession* s = new QueueingSession;
    Side q("alice", "bob", s);
    seSessionData& d = *q.data();
    EXPECT_TRUE(d.FlushQueue(false));
    EXPECT_TRUE(d.FlushQueue(true));

    for (const char* t : {"one", "drop", "queue-more", "two"})
        d.QueueMessage(testnet::LineMessage::Text("bob", "", t), false);
    d.QueueMessage(testnet::LineMessage::Text("bob", "", "in"), true);
    d.QueueMessage(testnet::LineMessage::Text("bob", "", "drop"), true);
    // A non-empty queue stops new messages from going directly, which keeps them behind the held
    // ones.
    EXPECT_FALSE(d.CanPassDirectly(false));

    int deletedBefore = testnet::LineMessage::Deletions();
    EXPECT_TRUE(d.FlushQueue(false));  // must not deadlock on the nested queueing
    // All four messages taken from the queue are deleted, the dropped one included. "late" is
    // still queued, so it is not counted.
    EXPECT_EQ(testnet::LineMessage::Deletions() - deletedBefore, 4);
    EXPECT_EQ(Texts(q.TakeServerLines()), (std::vector<std::string>{"one", "queue-more", "two"}));
    EXPECT_TRUE(q.TakeClientLines().empty());

    // The message queued meanwhile waits for the next flush, after the others.
    EXPECT_FALSE(d.IsQueueEmpty(false));
    d.FlushQueue(false);
    EXPECT_EQ(Texts(q.TakeServerLines()), std::vector<std::string>{"late"});

    d.FlushQueue(true);
    EXPECT_EQ(Texts(q.TakeClientLines()), std::vector<std::string>{"in"});
    EXPECT_TRUE(q.TakeServerLines().empty());
    EXPECT_TRUE(d.IsQueueEmpty(true));
    // With both queues empty, messages may pass directly again.
    EXPECT_TRUE(d.CanPassDirectly(false));
}

// Up to CAP-1 held messages keep the hold in place. The message that fills the queue is kept and
// lifts the hold as a timeout would. The flush then writes indices 0 to CAP-1 in order.
TEST_F(SessionDataTest, FullQueueIsReleasedAsOnTimeoutWithoutLosingAMessage)
{
    c().StartRequestTimeout();
    for (size_t i = 0; i + 1 < SESSION_QUEUE_CAP; ++i)
        c().QueueMessage(testnet::LineMessage::Text("bob", "", std::to_string(i)), false);
    EXPECT_FALSE(c().IsReadyToRelay());
    c().QueueMessage(testnet::LineMessage::Text("bob", "", std::to_string(SESSION_QUEUE_CAP - 1)), false);
    EXPECT_TRUE(c().IsReadyToRelay());

    c().FlushQueue(false);
    std::vector<std::string> texts = Texts(side.TakeServerLines());
    ASSERT_EQ(texts.size(), SESSION_QUEUE_CAP);
    for (size_t i = 0; i < SESSION_QUEUE_CAP; ++i)
        EXPECT_EQ(texts[i], std::to_string(i));
    // The request itself is still pending: later texts are held again.
    EXPECT_FALSE(c().IsReadyToRelay());
}

// One thread queues 200 incoming texts while this thread keeps flushing. Every text must arrive
// exactly once and in the order it was queued.
TEST_F(SessionDataTest, MessagesQueuedFromAnotherThreadDuringFlushesAllArriveInOrder)
{
    const int count = 200;
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < count; ++i)
            c().QueueMessage(testnet::LineMessage::Text("bob", "", std::to_string(i)), true);
        done = true;
    });
    std::vector<std::string> texts;
    auto collect = [&] {
        c().FlushQueue(true);
        for (const std::string& t : Texts(side.TakeClientLines()))
            texts.push_back(t);
    };
    while (!done)
        collect();
    other.join();
    // A last flush after join collects whatever was queued after the loop's final pass.
    collect();
    ASSERT_EQ(texts.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(texts[i], std::to_string(i));
}

TEST_F(SessionDataTest, DestructionDropsHeldMessagesAndClearsPrefixesWhileWhole)
{
    // The session is a QueueingSession so that the user callbacks made during Cleanup are
    // recorded.
    QueueingSession* s = new QueueingSession;
    Side q("alice", "bob", s);
    seSessionData& d = *q.data();
    d.SetUserLevel("bob", CRYPTO_LEVEL_DH);
    d.SetUserLevel("carol", CRYPTO_LEVEL_PENDING);
    d.SetUserPrefix("bob", "[dh] ");
    d.SetUserPrefix("carol", "[?] ");
    s->changes.clear();
    d.QueueMessage(testnet::LineMessage::Text("bob", "", "held"), false);
    d.QueueMessage(testnet::LineMessage::Text("bob", "", "held"), true);
    // The control message is held back by the underlayer wait, so it is still pending when Cleanup
    // runs.
    d.SendControlMessage(testnet::LineMessage::Text("bob", "x", ""));  // delayed

    int deletedBefore = testnet::LineMessage::Deletions();
    // Stdout is captured because destroying each user prints a line there.
    testing::internal::CaptureStdout();
    s->Cleanup();
    std::string out = testing::internal::GetCapturedStdout();

    // Three messages are deleted: the two held texts and the delayed control message. None of them
    // is written out.
    EXPECT_EQ(testnet::LineMessage::Deletions() - deletedBefore, 3);
    // During the callbacks both users are still present, and their prefixes already read empty.
    EXPECT_EQ(s->changes, (std::vector<std::string>{"bob present []", "carol present []"}));
    EXPECT_EQ(out, "*** in ~seUser bob ***\n*** in ~seUser carol ***\n");
    EXPECT_TRUE(q.TakeServerLines().empty());
    // Each held text says in the log that it did not go; the delayed control
    // message is the system's own and says nothing.
    std::vector<std::string> unsent = config.LogLines("not forwarded");
    ASSERT_EQ(unsent.size(), 2u);
    EXPECT_NE(unsent[0].find("text to 'bob' not forwarded: its conversation ended while it waited "
                             "for the key"),
              std::string::npos)
        << unsent[0];
    EXPECT_NE(unsent[1].find("text from 'bob' not forwarded:"), std::string::npos) << unsent[1];
}

// --- Underlayer detection ---------------------------------------------------------

TEST_F(SessionDataTest, ControlMessagesWaitThreeSecondsAfterTheFirstAndLeaveTogether)
{
    // With nothing delayed, a check does not end the wait.
    c().CheckUnderlayerWait();
    EXPECT_EQ(c().underlayerState, UNDERLAYER_WAITING);

    // Control messages sent at t=0, 1 and 2 are all delayed, and each one logs the delaying line.
    for (const char* t : {"first", "second", "third"})
    {
        EXPECT_TRUE(c().SendControlMessage(testnet::LineMessage::Text("bob", t, "")));
        c().CheckUnderlayerWait();
        clock.Advance(1);
    }
    EXPECT_TRUE(side.TakeServerLines().empty());
    // At t=3, three seconds after the first message, the wait is not yet over. At t=4 all three
    // leave in the order they were sent, and the state becomes NONE.
    c().CheckUnderlayerWait();  // 3 s after the first: not yet over
    EXPECT_TRUE(side.TakeServerLines().empty());
    clock.Advance(1);
    c().CheckUnderlayerWait();
    std::vector<Line> lines = side.TakeServerLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].headers, "first");
    EXPECT_EQ(lines[2].headers, "third");
    EXPECT_EQ(c().underlayerState, UNDERLAYER_NONE);
    EXPECT_EQ(config.LogLines("*** delaying request to detect underlayer Vorn flow ***\n").size(), 3u);
    EXPECT_EQ(config.LogLines("*** no underlayer vorn flow detected, sending queued requests... ***\n")
                  .size(),
              1u);

    // From now on control messages leave at once.
    c().SendControlMessage(testnet::LineMessage::Text("bob", "fourth", ""));
    EXPECT_EQ(side.TakeServerLines().size(), 1u);
}

TEST_F(SessionDataTest, ControlMessagesAfterDetectionAreDroppedUnsent)
{
    // The first message is delayed. Detection then discards it, which is why the delayed count
    // below is 0.
    c().SendControlMessage(testnet::LineMessage::Text("bob", "early", ""));
    c().DisableLayerForUnderlayer();
    int deletedBefore = testnet::LineMessage::Deletions();
    // After detection a control message is deleted unsent, and the call still reports success.
    EXPECT_TRUE(c().SendControlMessage(testnet::LineMessage::Text("bob", "late", "")));
    EXPECT_EQ(testnet::LineMessage::Deletions() - deletedBefore, 1);
    clock.Advance(10);
    c().CheckUnderlayerWait();
    EXPECT_TRUE(side.TakeServerLines().empty());
    EXPECT_EQ(c().GetDelayedCount(), 0u);
}

// Reaching the delayed cap ends the wait with no time passing. Every message leaves in order, the
// last with header CAP-1.
TEST_F(SessionDataTest, TooManyDelayedControlMessagesEndTheWaitEarly)
{
    for (size_t i = 0; i < SESSION_DELAYED_CAP; ++i)
        c().SendControlMessage(testnet::LineMessage::Text("bob", std::to_string(i), ""));
    EXPECT_EQ(c().underlayerState, UNDERLAYER_NONE);
    std::vector<Line> lines = side.TakeServerLines();
    ASSERT_EQ(lines.size(), SESSION_DELAYED_CAP);
    EXPECT_EQ(lines.back().headers, std::to_string(SESSION_DELAYED_CAP - 1));
}

// With underlayer detection turned off in the configuration, the conversation starts in NONE.
// Control messages then leave at once and nothing about delaying is logged.
TEST(SessionDataConfigTest, WithoutUnderlayerDetectionControlMessagesLeaveAtOnce)
{
    convnet::ScopedConfig config("", "", "<allowunderlayervornflow>no</allowunderlayervornflow>");
    Side side("alice", "bob");
    EXPECT_EQ(side.data()->underlayerState, UNDERLAYER_NONE);
    EXPECT_TRUE(side.data()->SendControlMessage(testnet::LineMessage::Text("bob", "now", "")));
    EXPECT_EQ(side.TakeServerLines().size(), 1u);
    EXPECT_TRUE(config.LogLines("delaying").empty());
}

}  // namespace
