/*
 * Formats log lines and writes them to the targets that the configuration assigns to each level.
 * Every public entry takes g_logMutex, records level, file and line in the globals through Enter,
 * and hands a text-producing lambda to Route. Route asks the configuration for the level's targets
 * and calls the lambda only when there is at least one target. The toolkit's own log records and
 * failed assertions are forwarded into the same path at error level.
 */
#include "tools/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/debug.h>
#include <wx/log.h>

#include "tools/config.h"
#include "tools/wxbytes.h"

// Constant-initialised, so it exists before any static constructor can log.
std::mutex g_logMutex;
// Written by Enter and read by Route, both under g_logMutex.
int g_logLevel = LOG_INFO;
const char* g_logSourceFile = nullptr;
int g_logSourceLine = 0;

namespace
{

std::string FormatV(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    // The first attempt works on a copy because a va_list cannot be read again once consumed; args
    // stays intact for the second attempt.
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A negative count reports an encoding failure; the line is then dropped as empty text.
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // A 700-byte result gives n = 700: a 701-byte string is formatted, and the trailing terminator
    // is then cut off by the resize.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

void WriteConsole(const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stdout);
    // Flushed on every line so output appears at once even when stdout is redirected to a file or
    // pipe.
    fflush(stdout);
}

void AppendToFile(const std::string& path, const std::string& line)
{
    // Opened and closed per line so that log files can be rotated at any time.
    FILE* f = fopen(path.c_str(), "a");
    if (!f)
        return;
    fwrite(line.data(), 1, line.size(), f);
    fclose(f);
}

// Writes the line that `makeText` produces to every target of g_logLevel.
// A level without any target is not formatted at all.
// Called with g_logMutex held.
template <class MakeText>
void Route(MakeText makeText)
{
    const stVornConfig* config = g_config;
    int index = 0;
    LogTarget target;
    // index starts at 0 and is handed to every GetLogTarget call; a false first answer means the
    // level has no target, so nothing is formatted.
    if (config && !config->GetLogTarget(g_logLevel, &index, &target))
        return;

    std::string line;
    if (g_logLevel == LOG_ERROR)
    {
        char position[32];
        snprintf(position, sizeof position, " (%d): ", g_logSourceLine);
        line = LogSourcePath(g_logSourceFile) + position;
    }
    line += makeText();

    if (!config)
    {
        WriteConsole(line);
        return;
    }
    do
    {
        if (target.kind == LOG_TARGET_CONSOLE)
            WriteConsole(line);
        else if (target.kind == LOG_TARGET_FILE)
            AppendToFile(target.path, line);
    } while (config->GetLogTarget(g_logLevel, &index, &target));
}

// Must run under g_logMutex, since other threads read these globals only while holding it.
void Enter(int level, const char* file, int line)
{
    g_logLevel = level;
    g_logSourceFile = file;
    g_logSourceLine = line;
}

} // namespace

std::string LogSourcePath(const char* file)
{
    if (!file)
        return "(null)";
    const char* tail = nullptr;
    if (strncmp(file, "src/", 4) == 0)
        tail = file;
    // Each later "/src/" replaces the tail, so the last one wins: "a/src/b/src/c.cpp" becomes
    // "../src/c.cpp".
    for (const char* p = strstr(file, "/src/"); p; p = strstr(p + 1, "/src/"))
        tail = p + 1;
    if (!tail)
        return file;
    return std::string("../") + tail;
}

void LogPrintf(int level, const char* file, int line, const char* format, ...)
{
    va_list args;
    // args is started before the lock and ended after it, so the lambda's va_list stays valid for
    // the whole of Route.
    va_start(args, format);
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        Enter(level, file, line);
        Route([&] { return FormatV(format, args); });
    }
    va_end(args);
}

void LogHexDump(int level, const char* file, int line, const void* data, unsigned length, bool showText)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    Enter(level, file, line);
    Route([&] {
        std::string text;
        if (!data)
            text = "<null>";
        else
        {
            static const char digits[] = "0123456789abcdef";
            const unsigned char* bytes = static_cast<const unsigned char*>(data);
            bool inText = false;
            for (unsigned i = 0; i < length; ++i)
            {
                const unsigned char c = bytes[i];
                if (showText && c >= 0x20 && c <= 0x7e)
                {
                    if (!inText)
                    {
                        // With showText, the bytes 'h', 'i', 0x0a give ` "hi" 0a ` plus a line
                        // break, then the closing '\n'.
                        text += " \"";
                        inText = true;
                    }
                    text += static_cast<char>(c);
                }
                else
                {
                    if (inText)
                    {
                        text += "\" ";
                        inText = false;
                    }
                    text += digits[c >> 4];
                    text += digits[c & 15];
                    text += ' ';
                    // A newline byte also breaks the dump line, so dumped text keeps its own line
                    // structure.
                    if (c == 0x0a)
                        text += '\n';
                }
            }
            if (inText)
                text += "\" ";
        }
        text += '\n';
        return text;
    });
}

namespace
{

// Forwards the toolkit's log records to the error log, without the toolkit's
// time stamp.
class stToolkitLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        // The toolkit's level is ignored; every record goes to the error level.
        LOG_MSG(LOG_ERROR, "wx: %s\n", WxToBytes(msg).c_str());
    }
};

void ToolkitAssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg)
{
    LOG_MSG(LOG_ERROR, "wx: assertion \"%s\" failed in %s() at %s:%d: %s\n", WxToBytes(cond).c_str(),
            WxToBytes(func).c_str(), WxToBytes(file).c_str(), line, WxToBytes(msg).c_str());
}

} // namespace

void LogRouteToolkitOutput()
{
    // The toolkit deletes its active target when it shuts down.
    delete wxLog::SetActiveTarget(new stToolkitLog);
    wxSetAssertHandler(ToolkitAssertHandler);
}

void LogRouteToolkitThreadOutput()
{
    // One forwarder serves every worker thread; it keeps no state.
    static stToolkitLog forwarder;
    wxLog::SetThreadActiveTarget(&forwarder);
}
