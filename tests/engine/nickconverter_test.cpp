#include "engine/nickconverter.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(NickConverter, GettersAnswerFalseWithoutRecordAndKeepOut)
{
    seNickConverter nc(0);
    std::string out = "unchanged";
    EXPECT_FALSE(nc.GetStatus("bob", out));
    EXPECT_FALSE(nc.GetPrefix("bob", out));
    EXPECT_FALSE(nc.GetDecoratedNick("bob", out));
    EXPECT_EQ("unchanged", out);
}

TEST(NickConverter, SetterCreatesRecordAndEmptyFieldsAnswerFalse)
{
    seNickConverter nc(0);
    EXPECT_TRUE(nc.SetStatus("bob", "NLN"));
    std::string out = "x";
    EXPECT_FALSE(nc.GetServerNick("bob", out));  // record exists, nick empty
    EXPECT_EQ("", out);
    EXPECT_TRUE(nc.GetStatus("bob", out));
    EXPECT_EQ("NLN", out);

    // Emptying a field keeps the record but makes its getter answer false.
    EXPECT_TRUE(nc.SetStatus("bob", ""));
    EXPECT_FALSE(nc.GetStatus("bob", out));
    EXPECT_TRUE(nc.SetClientInfo("bob", "0"));
    EXPECT_TRUE(nc.GetClientInfo("bob", out));

    // Names are case-sensitive: "Bob" is another user.
    out = "keep";
    EXPECT_FALSE(nc.GetClientInfo("Bob", out));
    EXPECT_EQ("keep", out);
}

// The server's status lines name the users: past the cap a new user is not
// recorded, while those already known still change.
TEST(NickConverter, TableStopsGrowingAtItsCap)
{
    seNickConverter nc(0);
    for (size_t i = 0; i < NICK_TABLE_CAP; ++i)
        ASSERT_TRUE(nc.SetStatus("u" + std::to_string(i), "NLN"));
    EXPECT_FALSE(nc.SetStatus("one-too-many", "NLN"));
    std::string out;
    EXPECT_FALSE(nc.GetStatus("one-too-many", out));
    EXPECT_TRUE(nc.SetStatus("u0", "BSY"));
    EXPECT_TRUE(nc.GetStatus("u0", out));
    EXPECT_EQ("BSY", out);
}

TEST(NickConverter, PrefixConversionByMode)
{
    const std::string stored = std::string("[DH\xE9] ");
    struct Case
    {
        int mode;
        std::string expected;
    } cases[] = {
        {0, stored},
        {1, std::string("[DH\xC3\xA9]%20")},
    };
    for (const Case& c : cases)
    {
        seNickConverter nc(c.mode);
        ASSERT_TRUE(nc.SetPrefix("bob", stored));
        std::string out;
        EXPECT_TRUE(nc.GetPrefix("bob", out)) << c.mode;
        EXPECT_EQ(c.expected, out) << c.mode;
        // Server nicks are never converted.
        ASSERT_TRUE(nc.SetServerNick("bob", stored));
        EXPECT_TRUE(nc.GetServerNick("bob", out));
        EXPECT_EQ(stored, out);
        // Nothing writes custom nicks, so there is no decorated nick.
        EXPECT_FALSE(nc.GetDecoratedNick("bob", out));
    }
}

TEST(NickConverter, CopiesShareOneTableThatOutlivesTheFirst)
{
    auto first = std::make_unique<seNickConverter>(1);
    seNickConverter second(*first);
    EXPECT_EQ(1, second.GetMode());
    ASSERT_TRUE(first->SetPrefix("alice", "A"));
    std::string out;
    EXPECT_TRUE(second.GetPrefix("alice", out));
    EXPECT_EQ("A", out);
    ASSERT_TRUE(second.SetStatus("alice", "BSY"));
    first.reset();
    EXPECT_TRUE(second.GetStatus("alice", out));
    EXPECT_EQ("BSY", out);
}

TEST(NickConverter, SelfAssignmentAndAssignmentFromSharerKeepTheTable)
{
    seNickConverter a(0);
    ASSERT_TRUE(a.SetStatus("u", "NLN"));
    seNickConverter& alias = a;
    a = alias;
    std::string out;
    ASSERT_FALSE(a.IsEmpty());
    EXPECT_TRUE(a.GetStatus("u", out));

    // b holds the only other reference; assigning a from b must not drop it.
    seNickConverter b(a);
    a = b;
    b = a;
    EXPECT_TRUE(a.GetStatus("u", out));
    EXPECT_TRUE(b.GetStatus("u", out));
}

TEST(NickConverter, AssigningEmptyConverterLeavesOtherHoldersAlone)
{
    seNickConverter owner(0);
    ASSERT_TRUE(owner.SetPrefix("u", "P"));
    seNickConverter sharer(owner);
    seNickConverter empty(0);
    empty.Release();
    ASSERT_TRUE(empty.IsEmpty());

    sharer = empty;
    EXPECT_TRUE(sharer.IsEmpty());
    std::string out = "keep";
    EXPECT_FALSE(sharer.GetPrefix("u", out));
    EXPECT_FALSE(sharer.SetPrefix("u", "Q"));  // ignored, no table
    EXPECT_EQ("keep", out);

    EXPECT_TRUE(owner.GetPrefix("u", out));
    EXPECT_EQ("P", out);

    // A copy of an empty converter is empty too.
    seNickConverter copy(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(0, copy.GetMode());
}

TEST(NickConverter, CopiesMadeAndDroppedOnManyThreads)
{
    // Under the sanitizer build a non-atomic count shows up as a double free
    // or a leak; here the table must survive every thread's churn.
    seNickConverter root(0);
    ASSERT_TRUE(root.SetStatus("u", "NLN"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&root, &failures, t]() {
            for (int i = 0; i < 2000; ++i)
            {
                seNickConverter copy(root);
                std::string out;
                if (!copy.GetStatus("u", out) || out != "NLN")
                    ++failures;
                copy.SetClientInfo("t" + std::to_string(t), "x");
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    std::string out;
    EXPECT_TRUE(root.GetClientInfo("t7", out));
}

}  // namespace
