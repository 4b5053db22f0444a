// Logging: every diagnostic and traffic line of the server goes through here.
//
// A statement names a level and a printf-style format (always a literal; byte
// texts are passed with "%s"). The level decides where the line goes, following
// the configuration's "logs" section; before a configuration exists, or when it
// has no "logs" section, every line goes to standard output.
//
// The statement's arguments are evaluated before the log mutex is taken, so an
// argument whose evaluation logs on its own cannot deadlock.
#ifndef VORN_TOOLS_LOG_H
#define VORN_TOOLS_LOG_H

#include <mutex>
#include <string>

enum LogLevel
{
    LOG_TRACE = -1,          // thread life cycle
    LOG_INFO = 0,            // banner, services, connections, events
    LOG_ERROR = 1,           // failures; the only level with the source prefix
    LOG_DEBUG = 2,           // protocol steps, control messages, session keys
    LOG_MESSAGE_HEADER = 3,  // traffic dump frames and summaries
    LOG_MESSAGE_DATA = 4     // hex dumps and texts of relayed messages
};

// Serialises all logging. Held while a line is routed and written, so lines of
// different threads never interleave. It is the innermost lock of the process.
extern std::mutex g_logMutex;
// Level, source path and line of the statement being written; only valid under
// g_logMutex.
extern int g_logLevel;
extern const char* g_logSourceFile;
extern int g_logSourceLine;

// Writes one formatted line at a level. `file` is the statement's __FILE__;
// error lines are prefixed with its part from "src/" on, as "../src/...".
void LogPrintf(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes a dump of `length` bytes: hexadecimal, or with showText the printable
// runs as quoted text.
void LogHexDump(int level, const char* file, int line, const void* data, unsigned length,
                bool showText);

// The path printed on error lines for a statement's __FILE__: its part from the
// last "src/" on, after "../" (such as "../src/tools/socket.cpp"), the path
// unchanged when it holds no "src/", "(null)" for a null pointer.
std::string LogSourcePath(const char* file);

// Sends the toolkit's own log messages and failed assertions to the error log
// instead of stderr or a trap. Called once by main (and the test runner) right
// after the toolkit starts.
void LogRouteToolkitOutput();

// Lets toolkit log messages issued on the calling worker thread reach the log
// at once (the toolkit otherwise buffers them for a main loop that this server
// does not run). Worker threads call it when they begin.
void LogRouteToolkitThreadOutput();

#define LOG_MSG(level, format, ...) LogPrintf((level), __FILE__, __LINE__, format, ##__VA_ARGS__)

#define LOG_HEXDUMP(level, data, length, showText) \
    LogHexDump((level), __FILE__, __LINE__, (data), static_cast<unsigned>(length), (showText))

#endif
