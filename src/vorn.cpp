// The server program: loads the configuration, starts one listener per
// configured service, supervises them and stops in order on SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <wx/init.h>
#include <wx/utils.h>

#include "engine/aim/aim_mainconnection.h"
#include "engine/icq/icq_mainconnection.h"
#include "engine/mainconnection.h"
#include "engine/msn/msn_mainconnection.h"
#include "engine/yahoo/yahoo_mainconnection.h"
#include "tools/config.h"
#include "tools/crypto/asymcipher.h"
#include "tools/crypto/symcipher.h"
#include "tools/log.h"

namespace
{

// Set by the signal handler on whichever thread takes the signal, read by
// the main thread: a lock-free atomic is both safe in a handler and visible
// across threads.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be lock-free");

// Supervision looks at the listeners this often; the wait is cut into short
// slices so that a stop request is acted on at once.
const int SUPERVISION_PERIOD_MS = 15000;
const int SLEEP_SLICE_MS = 100;

// One configured service. The network index stays with the listener so that
// an ended listener is rebuilt by the same network, in the same place.
struct smService
{
    int network;
    seMainConnection* listener;
};
using smServicesList = std::vector<smService>;

void OnSignal(int)
{
    g_stopRequested = true;
}

// The listener of a network (NETWORK_MSN .. NETWORK_YAHOO).
seMainConnection* CreateListener(int network, const std::string& bind, unsigned short port,
                                 int index, int mode)
{
    switch (network)
    {
    case NETWORK_MSN:
        return new msnMainConnection(bind.c_str(), port, index, mode);
    case NETWORK_AIM:
        return new aimMainConnection(bind.c_str(), port, index, mode);
    case NETWORK_ICQ:
        return new icqMainConnection(bind.c_str(), port, index, mode);
    case NETWORK_YAHOO:
        return new yahooMainConnection(bind.c_str(), port, index, mode);
    default:
        return nullptr;
    }
}

const char* NetworkLabel(int network)
{
    switch (network)
    {
    case NETWORK_MSN: return "MSN";
    case NETWORK_AIM: return "AIM";
    case NETWORK_ICQ: return "ICQ";
    case NETWORK_YAHOO: return "YAHOO";
    default: return "NONE";
    }
}

// Every session holds three descriptors (client, server, wake-up); the usual
// soft limit of 1,024 would cap the relay at about 340 sessions, far below
// what the hard limit allows.
void RaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void CreateGlobals()
{
    g_config = new stVornConfig();
    g_asymCipherListManager = new stAsymCipherListManager();
    g_symCipherListManager = new stSymCipherListManager();
}

void DestroyGlobals()
{
    // The configuration clears g_config itself, so a late line goes to stdout.
    delete g_config;
    delete g_asymCipherListManager;
    g_asymCipherListManager = nullptr;
    delete g_symCipherListManager;
    g_symCipherListManager = nullptr;
}

bool LoadConfiguration(int argc, char** argv)
{
    if (argc == 2)
        return g_config->Load(argv[1]);
    return g_config->Load("/usr/local/vorn/etc/vorn.conf") || g_config->Load("vorn.conf");
}

// Sleeps one supervision period, or less when a stop is requested.
void SleepPeriod()
{
    for (int slept = 0; slept < SUPERVISION_PERIOD_MS && !g_stopRequested; slept += SLEEP_SLICE_MS)
        wxMilliSleep(SLEEP_SLICE_MS);
}

}  // namespace

int main(int argc, char** argv)
{
    smServicesList services;

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A peer that closes while we write must end that session, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    LOG_MSG(LOG_INFO, "VornServer for Linux 2.2.1.0 - encrypting relay for instant messaging\n");
    LOG_MSG(LOG_INFO, "Relays MSN Messenger, AIM, ICQ and Yahoo Messenger clients\n\n");
    LOG_MSG(LOG_INFO, "Updates: see the project's README\n");
    LOG_MSG(LOG_INFO, "Support: report problems to your site's administrator\n\n");

    if (!wxInitialize())
    {
        LOG_MSG(LOG_ERROR, "main(): wxInitialize() error\n");
        return -1;
    }
    LogRouteToolkitOutput();

    CreateGlobals();
    if (!LoadConfiguration(argc, argv))
        return -1;

    for (int network = NETWORK_MSN; network <= NETWORK_YAHOO; ++network)
    {
        int mode = 0;
        std::string bind;
        unsigned short port = 0;
        for (int index = 0; g_config->GetService(network, index, &mode, &bind, &port); ++index)
        {
            LOG_MSG(LOG_INFO, "%s Service on %s:%d, mode %d\n", NetworkLabel(network), bind.c_str(),
                    port, mode);
            services.push_back({network, CreateListener(network, bind, port, index, mode)});
        }
    }

    if (services.empty())
    {
        LOG_MSG(LOG_ERROR, "No service to launch\n");
        return -2;
    }

    LOG_MSG(LOG_INFO, "\n");
    for (smService& service : services)
        service.listener->StartThread();

    SleepPeriod();
    while (!g_stopRequested)
    {
        for (smService& service : services)
        {
            if (!service.listener->HasEnded())
                continue;
            std::string name, bind;
            int index = 0, mode = 0;
            unsigned short port = 0;
            service.listener->GetServiceInfo(name, index, mode, bind, port);
            stThread::StopAndDelete(service.listener);
            service.listener = CreateListener(service.network, bind, port, index, mode);
            service.listener->StartThread();
        }
        SleepPeriod();
    }

    // Each listener stops and joins its sessions before its own thread ends.
    for (smService& service : services)
        stThread::StopAndDelete(service.listener);
    services.clear();

    DestroyGlobals();
    wxUninitialize();
    return 0;
}
