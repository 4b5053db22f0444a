/*
 * Tests the logging functions: how the loaded configuration routes each level to console and file
 * targets, the source prefix on error lines, hex dumps, and received text printed as data. It also
 * checks that lines from concurrent threads stay whole and that the toolkit's log and assertion
 * output is routed to the error log. Console output is read through gtest's stdout capture, and
 * file targets are temporary paths read back with ReadAll. ConfigGuard installs a configuration
 * parsed from an XML string as g_config and restores the old pointer when it is destroyed, so each
 * routing case keeps one inside its own block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wx/log.h>

#include "tools/config.h"
#include "tools/log.h"
#include "tools/thread.h"

namespace
{

std::string ReadAll(const std::string& path)
{
    // Reads in binary mode so that every byte comes back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Installs a configuration made of `xml` as g_config for the test's duration.
class ConfigGuard
{
public:
    // The XML goes through a temporary file because Load reads from a path; the file is removed
    // once it is loaded.
    explicit ConfigGuard(const std::string& xml) : saved(g_config)
    {
        char tmpl[] = "/tmp/vorn_logconf_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
        close(fd);
        EXPECT_TRUE(config.Load(tmpl));
        unlink(tmpl);
        g_config = &config;
    }
    ~ConfigGuard() { g_config = saved; }

private:
    stVornConfig* saved;
    stVornConfig config;
};

// Reserves a unique name with mkstemp, then removes the file so that the log target creates it.
std::string TempPath()
{
    char tmpl[] = "/tmp/vorn_log_XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    unlink(tmpl);
    return tmpl;
}

} // namespace

TEST(Log, ErrorLinesCarryTheSourcePrefix)
{
    // Requires that no configuration is installed; with none, the error, info and debug lines
    // below all reach the console.
    ASSERT_EQ(g_config, nullptr);
    testing::internal::CaptureStdout();
    // Error lines get the source path and line number in front. The info line and the debug line
    // are printed bare, and a null file name shows as "(null)".
    LogPrintf(LOG_ERROR, "/home/build/vorn/src/tools/socket.cpp", 42, "bad %s %d\n", "peer", 7);
    LogPrintf(LOG_INFO, "/home/build/vorn/src/tools/socket.cpp", 43, "plain %d\n", 8);
    LOG_MSG(LOG_DEBUG, "no arguments\n");
    LogPrintf(LOG_ERROR, nullptr, 5, "x\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "../src/tools/socket.cpp (42): bad peer 7\nplain 8\nno arguments\n(null) (5): x\n");

    struct Case
    {
        const char* file;
        const char* shown;
    };
    // LogSourcePath keeps the part from the last "src/" that begins a path component and writes it
    // after "../". A path without such a part, including one with "mysrc", is shown unchanged.
    const Case cases[] = {
        {"src/tools/log.cpp", "../src/tools/log.cpp"},
        {"/srv/src/vorn/src/engine/parser.cpp", "../src/engine/parser.cpp"},
        {"/work/tests/tools/log_test.cpp", "/work/tests/tools/log_test.cpp"},
        {"/work/mysrc/x.cpp", "/work/mysrc/x.cpp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogSourcePath(c.file), c.shown);
}

TEST(Log, ReceivedTextIsPrintedNotInterpreted)
{
    testing::internal::CaptureStdout();
    // The received text is passed as an argument, so its format directives are printed literally.
    const std::string peer = "%s%n%x";
    LOG_MSG(LOG_INFO, "%s\n", peer.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "%s%n%x\n");

    // Longer than any fixed buffer.
    const std::string big(5000, 'x');
    testing::internal::CaptureStdout();
    LOG_MSG(LOG_INFO, "<%s>\n", big.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<" + big + ">\n");
}

TEST(Log, HexDump)
{
    struct Case
    {
        const char* data;
        unsigned length;
        bool showText;
        const char* out;
    };
    // Printable runs are quoted after a space, and other bytes, such as 0x01, 0x7f and 0xff,
    // appear as hex pairs followed by a space. Without showText every byte is hex. Each dump ends
    // in a newline, the expected text for data ending in 0x0a has one more, and null data prints
    // "<null>".
    const Case cases[] = {
        {"Hi\r\n", 4, true, " \"Hi\" 0d 0a \n\n"},
        {"A\n", 2, false, "41 0a \n\n"},
        {"\x01" "ab", 3, true, "01  \"ab\" \n"},
        {"a\x7f" "b", 3, true, " \"a\" 7f  \"b\" \n"},
        {"\xff ", 2, true, "ff  \" \" \n"},
        {"", 0, true, "\n"},
        {nullptr, 4, true, "<null>\n"},
    };
    for (const Case& c : cases)
    {
        testing::internal::CaptureStdout();
        LOG_HEXDUMP(LOG_MESSAGE_DATA, c.data, c.length, c.showText);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.out;
    }
}

TEST(Log, LevelsAreRoutedByTheConfiguration)
{
    const std::string file = TempPath();
    {
        // Errors go to the console, the file, a file in a directory that does not exist, and the
        // console again. Info goes only to the file, and no other level is listed.
        ConfigGuard guard("<vorn-config><messages/><logs>"
                          "<error><console/><file>" + file + "</file><file>/nonexistent/dir/x.log</file>"
                          "<console/></error>"
                          "<info><file>" + file + "</file></info>"
                          "</logs></vorn-config>");
        testing::internal::CaptureStdout();
        LogPrintf(LOG_ERROR, "src/x.cpp", 1, "broken\n");
        LOG_MSG(LOG_INFO, "hello %d\n", 1);
        // The debug, trace and message-data levels have no target here, so they produce nothing.
        LOG_MSG(LOG_DEBUG, "not routed\n");
        LOG_MSG(LOG_TRACE, "not routed\n");
        LOG_HEXDUMP(LOG_MESSAGE_DATA, "x", 1, true);
        // The unreadable file target is skipped; the later console still gets the line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "../src/x.cpp (1): broken\n../src/x.cpp (1): broken\n");
        // The file receives the error line and the info line in call order.
        EXPECT_EQ(ReadAll(file), "../src/x.cpp (1): broken\nhello 1\n");
    }
    unlink(file.c_str());

    // Without a "logs" section every level, trace included, reaches the console.
    {
        ConfigGuard guard("<vorn-config><messages/></vorn-config>");
        testing::internal::CaptureStdout();
        LOG_MSG(LOG_TRACE, "trace\n");
        LOG_MSG(LOG_MESSAGE_HEADER, "header\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "trace\nheader\n");
    }
}

TEST(Log, LinesAfterTheConfigurationIsDeletedGoToTheConsole)
{
    stVornConfig* const saved = g_config;
    g_config = new stVornConfig;  // no logs section loaded: console
    delete g_config;
    testing::internal::CaptureStdout();
    LOG_MSG(LOG_INFO, "late\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "late\n");
    g_config = saved;
}

namespace
{

// Logs while being evaluated as an argument of another log call.
std::string Noisy()
{
    LOG_MSG(LOG_INFO, "inner\n");
    return "outer";
}

} // namespace

TEST(Log, AnArgumentThatLogsDoesNotDeadlock)
{
    testing::internal::CaptureStdout();
    // Noisy runs before the outer call prints, so "inner" comes first; both calls must complete
    // with nothing blocked.
    LOG_MSG(LOG_INFO, "%s\n", Noisy().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "inner\nouter\n");
}

TEST(Log, LinesOfConcurrentThreadsStayWhole)
{
    // Eight threads each write 100 lines of about 300 bytes to one file and to the console.
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    const std::string file = TempPath();
    {
        // Each line goes to the file and to the console.
        ConfigGuard guard("<vorn-config><messages/><logs><info><file>" + file +
                          "</file><console/></info></logs></vorn-config>");
        const std::string payload(300, 'p');
        testing::internal::CaptureStdout();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([t, &payload] {
                for (int i = 0; i < kLines; ++i)
                    LOG_MSG(LOG_INFO, "[%d %s %d]\n", t, payload.c_str(), i);
            });
        }
        for (auto& th : threads)
            th.join();
        const std::string console = testing::internal::GetCapturedStdout();

        // The file and the console output are checked in the same way.
        for (const std::string& out : {ReadAll(file), console})
        {
            std::istringstream lines(out);
            std::string line;
            int count = 0;
            std::vector<int> seen(kThreads * kLines, 0);
            while (std::getline(lines, line))
            {
                ++count;
                int t = -1;
                int i = -1;
                // The thread number is read after "[" and the line number after the last space;
                // atoi stops at the "]".
                ASSERT_EQ(sscanf(line.c_str(), "[%d", &t), 1) << line;
                const size_t last = line.rfind(' ');
                ASSERT_NE(last, std::string::npos) << line;
                i = atoi(line.c_str() + last + 1);
                ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
                // A line that was cut or mixed with another thread's line would fail this exact
                // comparison.
                EXPECT_EQ(line, "[" + std::to_string(t) + " " + payload + " " + std::to_string(i) + "]");
                ++seen[t * kLines + i];
            }
            // Each of the 800 (thread, line) pairs must appear exactly once, and the count rules
            // out extra lines.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
            EXPECT_EQ(count, kThreads * kLines);
        }
    }
    unlink(file.c_str());
}

TEST(Log, TargetsReceiveEveryByteValueUnchanged)
{
    // Byte 0 cannot travel through "%s"; every other value must arrive as sent.
    std::string bytes;
    for (int i = 1; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    const std::string file = TempPath();
    {
        ConfigGuard guard("<vorn-config><messages/><logs><message_data><file>" + file +
                          "</file><console/></message_data></logs></vorn-config>");
        testing::internal::CaptureStdout();
        // Bytes 1 to 255 in one line, printed through "%s", must reach both the file and the
        // console unchanged.
        LOG_MSG(LOG_MESSAGE_DATA, "%s\n", bytes.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), bytes + "\n");
        EXPECT_EQ(ReadAll(file), bytes + "\n");
    }
    unlink(file.c_str());
}

namespace
{

// Worker thread that logs through the toolkit from OnThreadStart, so the test also sees a message
// from a thread other than the main one.
class WxLoggingThread : public stThread
{
public:
    WxLoggingThread() : stThread("wxlog") {}

protected:
    bool OnThreadStart() override
    {
        wxLogError(wxS("from worker %d"), 2);
        return false;
    }
    bool OnThreadLoop() override { return false; }
    bool OnThreadEnd() override { return true; }
};

} // namespace

TEST(Log, ToolkitMessagesAndAssertionsReachTheErrorLog)
{
    // tests/main.cpp routed the toolkit's output at start-up, as main does.
    testing::internal::CaptureStdout();
    wxLogError(wxS("disk %d full"), 3);
    wxFAIL_MSG(wxS("impossible state"));
    stThread* worker = new WxLoggingThread;
    ASSERT_TRUE(worker->StartThread());
    // The worker is stopped and deleted before capture ends, so its line is in the output.
    stThread::StopAndDelete(worker);
    const std::string out = testing::internal::GetCapturedStdout();

    // Toolkit lines carry log.cpp's source prefix and a "wx: " tag; only fragments are searched,
    // because the line number within log.cpp is not fixed here.
    EXPECT_NE(out.find("../src/tools/log.cpp ("), std::string::npos) << out;
    EXPECT_NE(out.find("): wx: disk 3 full\n"), std::string::npos) << out;
    EXPECT_NE(out.find("impossible state"), std::string::npos) << out;
    EXPECT_NE(out.find("): wx: from worker 2\n"), std::string::npos) << out;
}
