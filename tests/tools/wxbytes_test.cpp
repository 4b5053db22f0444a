/*
 * Checks that BytesToWx and WxToBytes carry each of the 256 byte values as one character each, and
 * back unchanged.
 */
#include <gtest/gtest.h>
#include "tools/wxbytes.h"

TEST(WxBytes, EveryByteValueSurvivesTheRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    const wxString wx = BytesToWx(all);
    EXPECT_EQ(wx.length(), 256u);
    EXPECT_EQ(WxToBytes(wx), all);
}
