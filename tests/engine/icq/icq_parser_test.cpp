// Banner templates of the OSCAR parsers: ICQ turns line ends into RTF
// paragraph marks and inserts RTF messages as plain text; AIM leaves both.
#include <string>

#include <gtest/gtest.h>

#include "engine/aim/aim_parser.h"
#include "engine/icq/icq_parser.h"

TEST(OscarParser, BannerTemplatesFitTheNetworksTexts)
{
    const std::string templ = "first\r\nsecond: ${message}";
    const std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 hello\\par}";
    struct Case
    {
        const char* what;
        bool icq;
        std::string message;
        std::string expected;
    } cases[] = {
        {"ICQ, RTF message", true, rtf, "first\\par second: hello\r\n"},
        {"ICQ, plain message", true, "plain", "first\\par second: plain"},
        {"AIM, HTML message", false, "<b>hi</b>", "first\r\nsecond: <b>hi</b>"},
        {"AIM, RTF message kept", false, rtf, "first\r\nsecond: " + rtf},
    };
    for (const Case& c : cases)
    {
        icqParser icq(nullptr);
        aimParser aim(nullptr);
        seParser& parser = c.icq ? static_cast<seParser&>(icq) : aim;
        EXPECT_EQ(c.expected, parser.ExpandTemplate(templ, c.message)) << c.what;
    }
}
