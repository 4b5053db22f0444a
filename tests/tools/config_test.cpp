/*
 * Tests for stVornConfig, each written as an XML document to a temporary file and loaded.
 * WriteTemp makes the file, and LoadText loads it with stdout captured, then deletes it. Body cuts
 * the prefix off a captured log line so the rest can be compared exactly. The tests check failed
 * loads, the order in which services and log targets come back, how raw field text becomes modes,
 * ports, flags and colors, and what getters return for absent or out-of-range entries. The last
 * tests check that a reload starts empty and that destruction resets the global pointer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/config.h"
#include "tools/log.h"

namespace
{

// Returns the path mkstemp created; the caller must unlink it. The checks are EXPECT, not ASSERT,
// because gtest's ASSERT macros only work in functions returning void.
std::string WriteTemp(const std::string& content)
{
    // This must be a writable array, because mkstemp overwrites the XXXXXX suffix in place with
    // the name it chose.
    char tmpl[] = "/tmp/vorn_conf_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return tmpl;
}

// Loads a document into `config`; returns Load's answer, `log` gets what it logged.
bool LoadText(stVornConfig& config, const std::string& xml, std::string* log = nullptr)
{
    const std::string path = WriteTemp(xml);
    // Load reports its problems on stdout, so capturing it lets the tests match the text. The file
    // is unlinked on success and on failure alike.
    testing::internal::CaptureStdout();
    const bool ok = config.Load(path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    unlink(path.c_str());
    if (log)
        *log = out;
    return ok;
}

// Drops everything up to and including the first "): ", so only the message text remains. A log
// without that marker comes back whole.
std::string Body(const std::string& log)
{
    const size_t p = log.find("): ");
    return p == std::string::npos ? log : log.substr(p + 3);
}

} // namespace

TEST(Config, MinimalFileGivesDefaultsEverywhere)
{
    stVornConfig config;
    ASSERT_TRUE(LoadText(config, "<vorn-config><messages/></vorn-config>"));
    // Every network from MSN through YAHOO is checked, and none has a service at index 0 when no
    // services element is present.
    for (int net = NETWORK_MSN; net <= NETWORK_YAHOO; ++net)
        EXPECT_FALSE(config.GetService(net, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(config.GetParameter(NETWORK_MSN, PARAM_SERVER, nullptr), "");
    EXPECT_EQ(config.GetParameter(NETWORK_MSN, PARAM_SERVER, "dflt"), "dflt");
    EXPECT_TRUE(config.GetBoolParameter(NETWORK_GLOBAL, PARAM_ALLOWUNDERLAYERVORNFLOW, true));
    EXPECT_EQ(config.GetMessage(MSG_TAKEOVER), "");
    EXPECT_EQ(config.GetPrefix(PREFIX_DH), "");
    EXPECT_EQ(config.GetColor(COLOR_DH), 0);
    // Without "logs" every level, trace included, goes once to the console.
    for (int level = LOG_TRACE; level <= LOG_MESSAGE_DATA; ++level)
    {
        // index is a cursor that GetLogTarget advances, so a true result followed by a false one
        // means exactly one target.
        int index = 0;
        LogTarget target;
        EXPECT_TRUE(config.GetLogTarget(level, &index, &target));
        EXPECT_EQ(target.kind, LOG_TARGET_CONSOLE);
        EXPECT_FALSE(config.GetLogTarget(level, &index, &target));
    }
}

TEST(Config, LoadFailures)
{
    // 30000 nested <x> elements, far past the 256-level limit named in the expected message.
    std::string deep = "<vorn-config><messages/>";
    for (int i = 0; i < 30000; ++i)
        deep += "<x>";
    for (int i = 0; i < 30000; ++i)
        deep += "</x>";
    deep += "</vorn-config>";
    struct Case
    {
        std::string xml;
        const char* message;
        bool parseFailed;  // message is then the parser's, before the failed open
    };
    // The first two documents parse but lack a required section, and their log is compared exactly
    // through Body. The last two fail in the parser, and their log also holds the later "unable to
    // open" line, so those are matched by substring.
    const Case cases[] = {
        {"<vorn-config><msn/><logs/></vorn-config>", "XML: unable to find section 'vorn-config -> messages'\n",
         false},
        {"<other><messages/></other>", "XML: unable to find section 'vorn-config'\n", false},
        {"<vorn-config><messages>", "XML: Unexpected end of file\n", true},
        {deep, "XML: elements nested deeper than 256 levels\n", true},
    };
    for (const Case& c : cases)
    {
        stVornConfig config;
        std::string log;
        EXPECT_FALSE(LoadText(config, c.xml, &log)) << c.xml.substr(0, 60);
        if (!c.parseFailed)
            EXPECT_EQ(Body(log), c.message) << c.xml;
        else
        {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            EXPECT_NE(log.find("XML: unable to open '"), std::string::npos) << log;
        }
    }

    // A path that names no readable file fails at once, a directory included.
    char dirTemplate[] = "/tmp/vorn_confdir_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    // One path does not exist and the other is a directory; each must be rejected within two
    // seconds.
    for (const std::string& path : {std::string("/nonexistent/dir/vorn.conf"), std::string(dirTemplate)})
    {
        stVornConfig config;
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(config.Load(path.c_str())) << path;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
        EXPECT_NE(log.find("XML: unable to open '" + path + "'\n"), std::string::npos) << log;
        // A failed load leaves no services behind.
        EXPECT_FALSE(config.GetService(NETWORK_MSN, 0, nullptr, nullptr, nullptr)) << path;
    }
    // mkdtemp's directory is removed by hand, because nothing else deletes it.
    rmdir(dirTemplate);
}

// The <other/> element ends the list, so the third service (port 1) is never read. The second
// top-level element differs only in case and is ignored.
TEST(Config, ServicesAreReadInOrderUntilAnotherElement)
{
    stVornConfig config;
    ASSERT_TRUE(LoadText(config,
                         "<vorn-config><MSN><services>"
                         "<service><mode>SOCKS4</mode><port>1080</port></service>"
                         "<service><bind>127.0.0.1</bind><port>1863</port></service>"
                         "<other/>"
                         "<service><port>1</port></service>"
                         "</services></MSN><messages/></vorn-config>"
                         "<VORN-CONFIG><messages/><aim><services><service/></services></aim></VORN-CONFIG>"));
    int mode = -1;
    std::string bind;
    // The outputs are preset to values the document does not hold, so each check shows that
    // GetService wrote the field.
    unsigned short port = 1;
    ASSERT_TRUE(config.GetService(NETWORK_MSN, 0, &mode, &bind, &port));
    EXPECT_EQ(mode, MODE_SOCKS4);
    EXPECT_EQ(bind, "0.0.0.0");
    EXPECT_EQ(port, 1080);
    ASSERT_TRUE(config.GetService(NETWORK_MSN, 1, &mode, &bind, &port));
    EXPECT_EQ(mode, MODE_DIRECT);
    EXPECT_EQ(bind, "127.0.0.1");
    EXPECT_EQ(port, 1863);
    EXPECT_FALSE(config.GetService(NETWORK_MSN, 2, &mode, &bind, &port));
    EXPECT_FALSE(config.GetService(NETWORK_MSN, -1, &mode, &bind, &port));
    // Only the first top-level "vorn-config" counts.
    EXPECT_FALSE(config.GetService(NETWORK_AIM, 0, &mode, &bind, &port));
    EXPECT_FALSE(config.GetService(NETWORK_GLOBAL, 0, &mode, &bind, &port));
    // 5 is past the last network number, so no service comes back.
    EXPECT_FALSE(config.GetService(5, 0, &mode, &bind, &port));
}

TEST(Config, ServiceFieldsAreReadRaw)
{
    struct Case
    {
        const char* fields;
        int mode;
        const char* bind;
        unsigned short port;
    };
    // Modes match without regard to case but are not trimmed, so "SOCKS4 " falls back to direct.
    // The port is narrowed to 16 bits: 70000 becomes 70000 - 65536 = 4464, and -1 becomes 65535. "
    // 1863x" yields its leading digits, while "abc" yields 0.
    const Case cases[] = {
        {"", MODE_DIRECT, "0.0.0.0", 0},
        {"<mode>socks4</mode>", MODE_SOCKS4, "0.0.0.0", 0},
        {"<mode>SOCKS4 </mode>", MODE_DIRECT, "0.0.0.0", 0},
        {"<mode>Socks5</mode>", MODE_SOCKS5, "0.0.0.0", 0},
        {"<mode>http</mode>", MODE_HTTP, "0.0.0.0", 0},
        {"<mode>direct</mode>", MODE_DIRECT, "0.0.0.0", 0},
        {"<bind></bind>", MODE_DIRECT, "", 0},
        {"<port>70000</port>", MODE_DIRECT, "0.0.0.0", 4464},
        {"<port> 1863x</port>", MODE_DIRECT, "0.0.0.0", 1863},
        {"<port>-1</port>", MODE_DIRECT, "0.0.0.0", 65535},
        {"<port>abc</port>", MODE_DIRECT, "0.0.0.0", 0},
    };
    for (const Case& c : cases)
    {
        stVornConfig config;
        ASSERT_TRUE(LoadText(config, std::string("<vorn-config><yahoo><services><service>") + c.fields +
                                         "</service></services></yahoo><messages/></vorn-config>"));
        int mode = -1;
        std::string bind = "unset";
        unsigned short port = 12345;
        ASSERT_TRUE(config.GetService(NETWORK_YAHOO, 0, &mode, &bind, &port)) << c.fields;
        EXPECT_EQ(mode, c.mode) << c.fields;
        EXPECT_EQ(bind, c.bind) << c.fields;
        EXPECT_EQ(port, c.port) << c.fields;
    }
}

TEST(Config, ParametersAndFlags)
{
    stVornConfig config;
    ASSERT_TRUE(LoadText(config,
                         "<vorn-config><messages/>"
                         "<icq><parameters><server>login.example:5190</server><colorize></colorize></parameters></icq>"
                         "<parameters><prefixes>global</prefixes></parameters>"
                         "</vorn-config>"));
    EXPECT_EQ(config.GetParameter(NETWORK_ICQ, PARAM_SERVER, nullptr), "login.example:5190");
    // A parameter that is present but empty returns "", not the default.
    EXPECT_EQ(config.GetParameter(NETWORK_ICQ, PARAM_COLORIZE, "dflt"), "");  // present, even empty
    EXPECT_EQ(config.GetParameter(NETWORK_AIM, PARAM_SERVER, "dflt"), "dflt");
    EXPECT_EQ(config.GetParameter(NETWORK_GLOBAL, PARAM_PREFIXES, nullptr), "global");
    // A global parameter does not show through when the same name is asked for under a network.
    EXPECT_EQ(config.GetParameter(NETWORK_ICQ, PARAM_PREFIXES, nullptr), "");
    // An out-of-range network (7) or parameter (9) returns the caller's default.
    EXPECT_EQ(config.GetParameter(7, PARAM_SERVER, "d"), "d");
    EXPECT_EQ(config.GetParameter(NETWORK_ICQ, 9, "d"), "d");
    EXPECT_FALSE(config.GetBoolParameter(NETWORK_ICQ, PARAM_COLORIZE, false));  // empty: the default
    EXPECT_TRUE(config.GetBoolParameter(NETWORK_ICQ, PARAM_COLORIZE, true));

    struct Case
    {
        const char* text;
        bool value;
    };
    // True means yes, y or on in any case, or a nonzero number. "true", a leading space and a
    // longer word all count as false.
    const Case cases[] = {
        {"Yes", true}, {"Y", true}, {"ON", true}, {"1", true}, {"2", true}, {"-1", true},
        {"true", false}, {"no", false}, {"off", false}, {"0", false}, {" yes", false}, {"yess", false},
    };
    for (const Case& c : cases)
    {
        stVornConfig flags;
        ASSERT_TRUE(LoadText(flags, std::string("<vorn-config><messages/><msn><parameters><customnicks>") +
                                        c.text + "</customnicks></parameters></msn></vorn-config>"));
        // The default passed is the opposite of the expected value, so a pass cannot come from the
        // default.
        EXPECT_EQ(flags.GetBoolParameter(NETWORK_MSN, PARAM_CUSTOMNICKS, !c.value), c.value) << c.text;
    }
}

TEST(Config, MessagesPrefixesAndColors)
{
    stVornConfig config;
    ASSERT_TRUE(LoadText(config,
                         "<vorn-config>"
                         "<messages><takeover> taken \\n</takeover><banner_in>[in]</banner_in></messages>"
                         "<prefixes><dh>(DH) </dh></prefixes>"
                         "<colors><dh>#00ff00</dh><rsa>00ff00</rsa><unencrypted>#</unencrypted></colors>"
                         "</vorn-config>"));
    // The backslash-n escape becomes a newline, and the leading and trailing spaces are kept.
    EXPECT_EQ(config.GetMessage(MSG_TAKEOVER), " taken \n");
    EXPECT_EQ(config.GetMessage(MSG_BANNER_IN), "[in]");
    EXPECT_EQ(config.GetMessage(MSG_BANNER_OUT), "");
    EXPECT_EQ(config.GetMessage(-1), "");
    EXPECT_EQ(config.GetMessage(9), "");
    EXPECT_EQ(config.GetPrefix(PREFIX_DH), "(DH) ");
    EXPECT_EQ(config.GetPrefix(PREFIX_RSA), "");
    EXPECT_EQ(config.GetPrefix(5), "");
    EXPECT_EQ(config.GetColor(COLOR_DH), 0x00FF00);
    // "00ff00" has no "#", so the color falls back to its default; a lone "#" gives 0.
    EXPECT_EQ(config.GetColor(COLOR_RSA), 0x00DF00);  // no "#": the default
    EXPECT_EQ(config.GetColor(COLOR_UNENCRYPTED), 0);
    // An index past the three colors gives 0.
    EXPECT_EQ(config.GetColor(3), 0);

    // An empty colors element leaves each color at its own default.
    stVornConfig empty;
    ASSERT_TRUE(LoadText(empty, "<vorn-config><messages/><colors/></vorn-config>"));
    EXPECT_EQ(empty.GetColor(COLOR_RSA), 0x00DF00);
    EXPECT_EQ(empty.GetColor(COLOR_DH), 0x0000DF);
    EXPECT_EQ(empty.GetColor(COLOR_UNENCRYPTED), 0xDF0000);
}

TEST(Config, MessageTextsKeepEveryByteValue)
{
    // Bytes 1 to 255 (the reader drops what follows a zero byte in its
    // chunk of the file), escaped only
    // where the dialect needs it: "<" would open a tag and a backslash would
    // escape the next byte.
    std::string text;
    std::string escaped;
    for (int i = 1; i < 256; ++i)
    {
        const char c = static_cast<char>(i);
        text.push_back(c);
        if (c == '<' || c == '\\')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    stVornConfig config;
    ASSERT_TRUE(LoadText(config, "<vorn-config><messages><unreadable>" + escaped +
                                     "</unreadable></messages>"
                                     "<prefixes><dh>" + escaped + "</dh></prefixes></vorn-config>"));
    // The message and the prefix must both come back as the raw 255 bytes, with the escapes
    // removed.
    EXPECT_EQ(config.GetMessage(MSG_UNREADABLE), text);
    EXPECT_EQ(config.GetPrefix(PREFIX_DH), text);
}

TEST(Config, LogTargetsFollowTheLevelsElement)
{
    stVornConfig config;
    ASSERT_TRUE(LoadText(config,
                         "<vorn-config><messages/><logs>"
                         "<error><console/><mail>x</mail><file>/var/log/vorn.err</file></error>"
                         "<info><Console/></info>"
                         "</logs></vorn-config>"));
    int index = 0;
    LogTarget target;
    // Targets come back in document order. The <mail> element reads as LOG_TARGET_NONE, but it
    // still takes a slot.
    ASSERT_TRUE(config.GetLogTarget(LOG_ERROR, &index, &target));
    EXPECT_EQ(target.kind, LOG_TARGET_CONSOLE);
    ASSERT_TRUE(config.GetLogTarget(LOG_ERROR, &index, &target));
    EXPECT_EQ(target.kind, LOG_TARGET_NONE);
    ASSERT_TRUE(config.GetLogTarget(LOG_ERROR, &index, &target));
    EXPECT_EQ(target.kind, LOG_TARGET_FILE);
    EXPECT_EQ(target.path, "/var/log/vorn.err");
    EXPECT_FALSE(config.GetLogTarget(LOG_ERROR, &index, &target));

    index = 0;
    // Element names match without regard to case, since <Console/> counts as console.
    ASSERT_TRUE(config.GetLogTarget(LOG_INFO, &index, &target));
    EXPECT_EQ(target.kind, LOG_TARGET_CONSOLE);
    EXPECT_EQ(target.path, "");
    // Once a logs element exists, levels it leaves out have no targets. A failed call leaves the
    // cursor at 0, and this holds for the out-of-range level 5 too.
    for (int level : {int(LOG_TRACE), int(LOG_DEBUG), int(LOG_MESSAGE_HEADER), int(LOG_MESSAGE_DATA), 5})
    {
        index = 0;
        EXPECT_FALSE(config.GetLogTarget(level, &index, &target)) << level;
        EXPECT_EQ(index, 0) << level;
    }
}

TEST(Config, ReloadKeepsNothingOfAnEarlierFile)
{
    stVornConfig config;
    // This load fails for lack of a messages section, yet the MSN service it read must not survive
    // into the next load.
    EXPECT_FALSE(LoadText(config, "<vorn-config><msn><services><service/></services></msn></vorn-config>"));
    ASSERT_TRUE(LoadText(config, "<vorn-config><messages/></vorn-config>"));
    EXPECT_FALSE(config.GetService(NETWORK_MSN, 0, nullptr, nullptr, nullptr));
}

TEST(Config, DeletingTheConfigurationClearsTheGlobalPointer)
{
    stVornConfig* const saved = g_config;
    // Deleting the object g_config points to sets g_config back to null.
    g_config = new stVornConfig;
    delete g_config;
    EXPECT_EQ(g_config, nullptr);

    // Another object's death leaves the pointer alone.
    stVornConfig* other = new stVornConfig;
    stVornConfig mine;
    g_config = &mine;
    delete other;
    EXPECT_EQ(g_config, &mine);
    // The pointer is restored so later tests see the original configuration.
    g_config = saved;
}
