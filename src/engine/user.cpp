#include "engine/user.h"

#include <cstdio>
#include <mutex>

#include "tools/log.h"

seUser::seUser() : timer(0)
{
}

seUser::seUser(const std::string& userName, const std::string& text)
    : name(userName), auxText(text), timer(USER_ANSWER_TIMEOUT)
{
}

seUser::seUser(const seUser& other) = default;

seUser::~seUser()
{
    // Written straight to standard output whatever the log routing says. The
    // line is built first and written in one call under the log mutex, so it
    // never lands in the middle of another thread's log line.
    std::string line = "*** in ~seUser ";
    line += name;
    line += " ***\n";
    std::lock_guard<std::mutex> lock(g_logMutex);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}
