/*
 * Checks an seUser's defaults, that its answer timeout runs from construction, that the last via
 * wins, and that its destructor prints one line to standard output.
 */
#include <gtest/gtest.h>

#include "engine/user.h"
#include "convnet.h"

namespace
{

TEST(UserTest, NewParticipantWaitsTwelveSecondsForAnAnswer)
{
    convnet::ScopedClock clock;
    seUser user("bob", "");
    EXPECT_EQ(user.GetName(), "bob");
    EXPECT_EQ(user.GetLevel(), CRYPTO_LEVEL_UNSET);
    EXPECT_FALSE(user.HasVia());
    EXPECT_EQ(user.GetValue(), 0);

    // At twelve seconds the user has not timed out; one more makes it time out, so only a wait
    // beyond twelve counts.
    clock.Advance(12);
    EXPECT_FALSE(user.IsTimedOut());
    clock.Advance(1);
    EXPECT_TRUE(user.IsTimedOut());
    // Never restarted: setting a level does not give it more time.
    user.SetLevel(CRYPTO_LEVEL_PENDING);
    EXPECT_TRUE(user.IsTimedOut());
}

TEST(UserTest, LastViaIsKept)
{
    seUser user("bob", "");
    user.SetVia("first");
    user.SetVia("second");
    EXPECT_TRUE(user.HasVia());
    EXPECT_EQ(user.GetVia(), "second");
}

TEST(UserTest, DestructorWritesOneWholeLineToStandardOutput)
{
    // Even with a configuration that routes nothing to the console.
    convnet::ScopedConfig config;
    testing::internal::CaptureStdout();
    // The name holds a byte above ASCII and a space, and must still appear unchanged in the
    // printed line.
    const std::string name = "b\xe9o b";
    delete new seUser(name, "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "*** in ~seUser " + name + " ***\n");
    // The line goes to standard output only, not to the configured log.
    EXPECT_EQ(config.Log(), "");
}

}  // namespace
