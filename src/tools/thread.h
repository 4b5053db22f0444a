// stThread: the base of every worker thread of the server.
//
// A joinable toolkit thread with a fixed life cycle: OnThreadStart once, then
// OnThreadLoop until it answers false or a stop is requested, then OnThreadEnd,
// which always runs once the body has begun.
//
// Ownership: a thread object is created with new by its owner and is only ever
// destroyed through stThread::StopAndDelete, which asks the thread to stop and
// joins it first (a finished joinable thread deleted without a join leaks its
// whole stack).
#ifndef VORN_TOOLS_THREAD_H
#define VORN_TOOLS_THREAD_H

#include <atomic>
#include <string>

#include <wx/thread.h>

class stThread : public wxThread
{
public:
    // A null name stands for "Thread".
    explicit stThread(const char* name, wxThreadKind kind = wxTHREAD_JOINABLE);
    // Only through StopAndDelete: the thread has ended or never ran.
    virtual ~stThread();

    // Creates and runs the thread. On failure the error is logged and the
    // thread counts as ended (HasEnded is true), so its owner can replace it.
    bool StartThread();

    // True once a started thread no longer runs: its body returned, or it
    // could not be created or run. False for a thread not started yet.
    bool HasEnded();

    // The thread's name; once started, "<name> #<thread id>".
    const std::string& GetName() const { return name; }

    // Asks the thread to stop, waits for its end and deletes it. Safe for a
    // null pointer and for a thread that was never started. Must not be
    // called by the thread itself (it cannot wait for its own end).
    static void StopAndDelete(stThread* thread);

protected:
    ExitCode Entry() override;

    virtual bool OnThreadStart() = 0;
    virtual bool OnThreadLoop() = 0;
    virtual bool OnThreadEnd() = 0;
    // Called by StopAndDelete, on the owner's thread, before it asks the
    // thread to stop: a thread that waits for events without a time limit
    // wakes itself here. Does nothing by default.
    virtual void OnStopRequested();

private:
    // Written by the owner only before the thread runs, then read-only: the
    // thread and its owner read it without a lock.
    std::string name;
    std::atomic<bool> started;
    // The toolkit thread exists and must be joined; used by the owner only.
    bool created;
};

#endif
