/*
 * Drives a toolkit thread through a fixed life cycle. StartThread creates the thread, appends its
 * id to the name and runs it. Entry, on the new thread, sets started and calls OnThreadStart, then
 * OnThreadLoop until it answers false or TestDestroy reports a stop, then OnThreadEnd.
 * StopAndDelete, on the owner's thread, wakes, stops and joins the thread before it deletes the
 * object.
 */
#include "tools/thread.h"

#include <cstdio>

#include "tools/log.h"

stThread::stThread(const char* threadName, wxThreadKind kind)
    : wxThread(kind), name(threadName ? threadName : "Thread"), started(false), created(false)
{
}

stThread::~stThread()
{
    LOG_MSG(LOG_TRACE, "%s: thread deleted\n", name.c_str());
}

bool stThread::StartThread()
{
    if (!started)
    {
        if (Create() != wxTHREAD_NO_ERROR)
        {
            LOG_MSG(LOG_ERROR, "%s: unable to create a thread\n", name.c_str());
            // With started set and no thread running, HasEnded answers true at once.
            started = true;
            return false;
        }
        created = true;
        // The thread waits for Run(), so its id is known and nobody else reads
        // the name yet: naming it here keeps the name constant once it runs.
        char id[32];
        snprintf(id, sizeof id, " #%ld", static_cast<long>(GetId()));
        name += id;
    }
    if (Run() != wxTHREAD_NO_ERROR)
    {
        LOG_MSG(LOG_ERROR, "%s: unable to start a thread\n", name.c_str());
        started = true;
        return false;
    }
    return true;
}

bool stThread::HasEnded()
{
    // Entry sets started on the new thread, so right after Run this can still answer false.
    return started && !IsRunning();
}

void stThread::StopAndDelete(stThread* thread)
{
    if (!thread)
        return;
    // A failed Create leaves nothing to join, so the object is only deleted.
    if (thread->created)
    {
        if (wxThread::GetCurrentId() == thread->GetId())
        {
            // Joining itself would hang forever; leaving the object is the
            // lesser harm.
            LOG_MSG(LOG_ERROR, "%s: a thread cannot stop and delete itself\n", thread->name.c_str());
            return;
        }
        thread->OnStopRequested();
        thread->Delete();
        thread->Wait();
    }
    delete thread;
}

void stThread::OnStopRequested()
{
}

wxThread::ExitCode stThread::Entry()
{
    started = true;
    LogRouteToolkitThreadOutput();

    LOG_MSG(LOG_TRACE, "%s: OnThreadStart()\n", name.c_str());
    if (!OnThreadStart())
    {
        LOG_MSG(LOG_TRACE, "%s: OnThreadStart() error, exiting thread\n", name.c_str());
    }
    else
    {
        LOG_MSG(LOG_TRACE, "%s: OnThreadLoop()\n", name.c_str());
        while (!TestDestroy())
        {
            if (!OnThreadLoop())
                break;
        }
    }

    LOG_MSG(LOG_TRACE, "%s: OnThreadEnd()\n", name.c_str());
    if (OnThreadEnd())
        LOG_MSG(LOG_TRACE, "%s: thread has ended\n", name.c_str());
    else
        LOG_MSG(LOG_TRACE, "%s: OnThreadEnd() error, exiting thread\n", name.c_str());
    return 0;
}
