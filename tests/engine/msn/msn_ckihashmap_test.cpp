/*
 * Tests stBaseStringHashWithTimeout under a fake clock that the fixture installs through
 * stSetClock and removes afterwards, and also tests msnCKIHashMap's key builder. An entry expires
 * only when PurgeExpired runs after its deadline, and a later insert of the same key moves that
 * deadline. Values are deleted only by an owning table.
 */
#include "engine/msn/msn_ckihashmap.h"

#include <gtest/gtest.h>

#include "tools/timeout.h"

namespace
{

// The clock value the tables read. Tests move it by hand in the same units as the 15 given to each
// table, and SetUp resets it.
int64_t g_now = 1000000;
int64_t FakeNow()
{
    return g_now;
}

// Counts its destructions through a shared counter, which shows which tables delete their values.
struct Tracked
{
    explicit Tracked(int* deletions) : deletions(deletions) {}
    virtual ~Tracked() { ++*deletions; }
    int* deletions;
};

class CookieTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 1000000;
        stSetClock(FakeNow);
    }
    void TearDown() override { stSetClock(nullptr); }
};

}  // namespace

TEST_F(CookieTableTest, EntriesStayFindableUntilTheFirstPurgeAfterTheirDeadline)
{
    int deletions = 0;
    Tracked a(&deletions), b(&deletions);
    stBaseStringHashWithTimeout<Tracked> table(15, false);
    table.Insert("old", &a);
    g_now += 10;
    table.Insert("new", &b);

    g_now += 6;  // "old" is 16 seconds old
    Tracked* found = nullptr;
    // Past its deadline but not yet purged, the entry is still found.
    ASSERT_TRUE(table.Find("old", found));
    EXPECT_EQ(&a, found);

    // The purge drops only "old"; "new", at 6 seconds old, stays.
    EXPECT_EQ(1, table.PurgeExpired());
    EXPECT_FALSE(table.Find("old", found));
    EXPECT_TRUE(table.Find("new", found));
    EXPECT_EQ(0, deletions);  // not owned
}

TEST_F(CookieTableTest, ReinsertingAKeyGivesTheLaterDeadline)
{
    int deletions = 0;
    Tracked a(&deletions);
    stBaseStringHashWithTimeout<Tracked> table(15, false);
    table.Insert("k", &a);
    g_now += 10;
    table.Insert("k", &a);
    // Reinserting a key replaces its entry rather than adding a second one.
    EXPECT_EQ(1u, table.Size());
    g_now += 10;  // 20 s after the first insertion, 10 after the second
    EXPECT_EQ(0, table.PurgeExpired());
    g_now += 6;
    EXPECT_EQ(1, table.PurgeExpired());
    EXPECT_EQ(0u, table.Size());
}

// A null value is accepted, and RemoveObject drops both keys that hold a. The owning table deletes
// on Remove, on PurgeExpired (y and z, 16 after insertion) and in its destructor (w).
TEST_F(CookieTableTest, RemovesByKeyAndByObjectAndDeletesOnlyOwnedValues)
{
    int deletions = 0;
    Tracked a(&deletions);
    stBaseStringHashWithTimeout<Tracked> table(15, false);
    table.Insert("a1", &a);
    table.Insert("a2", &a);
    table.Insert("b", nullptr);
    EXPECT_EQ(0, table.Remove("absent"));
    EXPECT_EQ(1, table.Remove("b"));
    EXPECT_EQ(2, table.RemoveObject(&a));
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(0, deletions);

    {
        stBaseStringHashWithTimeout<Tracked> owning(15, true);
        owning.Insert("x", new Tracked(&deletions));
        owning.Insert("y", new Tracked(&deletions));
        owning.Insert("z", new Tracked(&deletions));
        EXPECT_EQ(1, owning.Remove("x"));
        EXPECT_EQ(1, deletions);
        g_now += 16;
        EXPECT_EQ(2, owning.PurgeExpired());
        EXPECT_EQ(3, deletions);
        owning.Insert("w", new Tracked(&deletions));
    }
    EXPECT_EQ(4, deletions);  // the destructor clears what is left
}

TEST(CookieTableKey, DifferentUserAndCookiePairsNeverShareAKey)
{
    // Plain concatenation would give "abc" for both pairs.
    EXPECT_NE(msnCKIHashMap::MakeKey("ab", "c"), msnCKIHashMap::MakeKey("a", "bc"));
    EXPECT_EQ(msnCKIHashMap::MakeKey("a@x.com", "1.2"), msnCKIHashMap::MakeKey("a@x.com", "1.2"));
}
