/*
 * Implements IPv4 TCP client and listening sockets on non-blocking descriptors. Each socket wait
 * goes through PollUntil, which is bounded by a time point and checks stStopRequested between
 * slices. An stSocket operation resets lastCount_ and the error, computes one end point from the
 * timeout and any deadline, and loops over recv or send. It falls back to WaitFor when the
 * descriptor would block, then leaves the outcome in lastCount_, lastError_ and lastErrno_ for the
 * caller to read. Name lookups run on a detached thread that shares a Lookup with the caller.
 * ReadCString, ReadLine, ReadExactly, WriteExactly and Socks4 are built on Read, Write and
 * ReadThrough.
 */
#include "tools/socket.h"

#include "tools/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <wx/thread.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Longest single sleep in poll(): a stop request is noticed at least this often.
constexpr int kSliceMs = 200;

// Longest text ReadCString and ReadLine take; a peer cannot grow them further.
constexpr size_t kMaxText = 1024;

// Milliseconds left until `end`, never negative and capped at INT32_MAX so the value fits poll()'s
// int timeout; 0 means the time is up, which PollUntil and the other loops use as their stop test.
int MsUntil(Clock::time_point end)
{
    const auto now = Clock::now();
    if (end <= now)
        return 0;
    // Round up so that a wait never ends a fraction of a millisecond early and
    // then spins on a zero timeout.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    // Example: 1 µs left gives (1+999)/1000 = 1 ms, 1000 µs gives 1 ms, and 1001 µs gives 2 ms.
    const long long ms = (us + 999) / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Longest wait this layer computes with (about three years): large timeouts
// from a caller must not overflow the clock's arithmetic.
constexpr long long kMaxWaitMs = 100000000000LL;

// A time point `ms` from now. Negative counts clamp to 0, so the wait is already over and a poll
// only looks; larger counts are cut to kMaxWaitMs. Callers that convert seconds cap them at
// kMaxWaitMs/1000 before multiplying, so the product cannot overflow.
Clock::time_point After(long long ms)
{
    return Clock::now() + std::chrono::milliseconds(std::min(std::max(ms, 0LL), kMaxWaitMs));
}

// The four ways PollUntil can end; only POLL_FAILED carries an errno, which is passed back through
// PollUntil's `err`.
enum PollResult
{
    POLL_READY,
    POLL_TIMEOUT,
    POLL_STOPPED,
    POLL_FAILED
};

// poll() until one descriptor is ready or `end` passes, in slices of at most
// kSliceMs, giving up when the calling thread is asked to stop. The first look
// is made without waiting, so a wait that is already over still reports what
// is ready. EINTR continues with the time that remains.
PollResult PollUntil(pollfd* fds, nfds_t count, Clock::time_point end, int& err)
{
    // `first` makes the first pass a zero-timeout poll with no stop check, so ready descriptors
    // are reported even when `end` has passed or a stop was already requested.
    for (bool first = true;; first = false)
    {
        int wait = 0;
        if (!first)
        {
            if (stStopRequested())
                return POLL_STOPPED;
            // Example: with 450 ms left the slices are 200, 200 and 50 ms, and the stop flag is
            // read before each one.
            wait = std::min(MsUntil(end), kSliceMs);
        }
        for (nfds_t i = 0; i < count; ++i)
            fds[i].revents = 0;
        const int r = poll(fds, count, wait);
        if (r > 0)
            return POLL_READY;
        // A slice that expired (r == 0) and EINTR both fall through to the time check below, so an
        // interrupted poll goes on with the time that remains.
        if (r < 0 && errno != EINTR)
        {
            err = errno;
            return POLL_FAILED;
        }
        // This check comes after the poll, so a zero-length wait still gets its one look before
        // POLL_TIMEOUT is reported.
        if (MsUntil(end) == 0)
            return POLL_TIMEOUT;
    }
}

// Adds O_NONBLOCK and keeps the other status flags; false if either fcntl call fails.
bool SetNonBlocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// The errno values that mean the peer is gone. Read, Write and ReadThrough map them to
// ST_SOCKET_LOST, which sets lost_, and map every other errno to ST_SOCKET_IOERR.
bool IsConnectionLoss(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ECONNABORTED;
}

// stIPV4Address keeps the ip and port in host order; this converts both to network order. The
// struct is zeroed first so sin_zero ends up 0.
sockaddr_in ToSockaddr(const stIPV4Address& address)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.GetPort());
    sa.sin_addr.s_addr = htonl(address.GetIP());
    return sa;
}

// The reverse of ToSockaddr. It answers false for any family other than AF_INET and then leaves
// `address` untouched.
bool FromSockaddr(const sockaddr_in& sa, stIPV4Address& address)
{
    if (sa.sin_family != AF_INET)
        return false;
    address = stIPV4Address(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
    return true;
}

// The peer's or the local address of a descriptor.
bool AddressOf(int fd, bool peer, stIPV4Address& address)
{
    // A closed socket answers false without a system call.
    if (fd < 0)
        return false;
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    sockaddr* p = reinterpret_cast<sockaddr*>(&sa);
    if ((peer ? getpeername(fd, p, &len) : getsockname(fd, p, &len)) < 0)
        return false;
    return FromSockaddr(sa, address);
}

// Blocking IPv4 resolution. It stores the first AF_INET entry of the getaddrinfo list in host
// order; `ip` is untouched when nothing is found. The SOCK_STREAM hint limits the results to
// stream entries.
bool LookUp(const std::string& host, uint32_t& ip)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (addrinfo* ai = result; ai; ai = ai->ai_next)
    {
        // The length check guards the cast to sockaddr_in on the next line.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in))
        {
            ip = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

// getaddrinfo() cannot be interrupted and may wait for the resolver's own
// timeouts; it runs on a helper thread so that the caller can give up at its
// time limit or on a stop request. The helper finishes on its own and the
// shared state outlives whichever side ends last.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    // Set by the helper under the mutex. The waiting side loops on this flag, not on wake-ups
    // alone, because wait_for can also return on a timeout or a spurious wake.
    bool finished = false;
    // Both results are meaningful only once `finished` is true.
    bool found = false;
    uint32_t ip = 0;
};

// True, with `ip` set, when `host` resolves before timeoutMs passes and no stop is requested.
// Otherwise it answers false and the helper thread carries on alone.
bool ResolveWithin(const std::string& host, uint32_t& ip, int timeoutMs)
{
    // The lambda holds its own copy of the pointer. If the caller returns on a timeout, the Lookup
    // stays alive until the helper has written into it and dropped its reference.
    auto state = std::make_shared<Lookup>();
    try
    {
        // `host` is captured by value because the caller's string may be gone by the time the
        // thread runs.
        std::thread([state, host]() {
            uint32_t found = 0;
            const bool ok = LookUp(host, found);
            // Only the write and the notify happen under the mutex. The slow lookup runs outside
            // it, so the waiting side can wake and give up in the meantime.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->found = ok;
            state->ip = found;
            state->finished = true;
            state->done.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to spare: resolve here, unbounded but still correct.
        return LookUp(host, ip);
    }

    const auto end = After(timeoutMs);
    std::unique_lock<std::mutex> lock(state->mutex);
    // The flag is tested before the first wait, so a result that arrived before the lock was taken
    // is used at once. wait_for releases the mutex while it waits.
    while (!state->finished)
    {
        const int left = MsUntil(end);
        // On giving up, `ip` is left untouched; a result that arrives later goes only into the
        // shared state.
        if (left == 0 || stStopRequested())
            return false;
        // The wait is cut into slices of at most kSliceMs, so a stop request is noticed even when
        // no notify comes.
        state->done.wait_for(lock, std::chrono::milliseconds(std::min(left, kSliceMs)));
    }
    ip = state->ip;
    return state->found;
}

std::string DottedQuad(uint32_t ip)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
                  (ip >> 8) & 0xFFu, ip & 0xFFu);
    return text;
}
}  // namespace

// wxThread::This() is null on the main thread, so that thread never counts as stopping; on a
// worker, TestDestroy reports whether the thread has been asked to end.
bool stStopRequested()
{
    wxThread* t = wxThread::This();
    return t && t->TestDestroy();
}

// ---------------------------------------------------------------------------
// stIPV4Address

stIPV4Address::stIPV4Address() : host_("0.0.0.0") {}

// host_ gets the dotted form, so GetHost shows numbers for an address built from an integer;
// valid_ keeps its default of true.
stIPV4Address::stIPV4Address(uint32_t ip, unsigned short port)
    : host_(DottedQuad(ip)), ip_(ip), port_(port)
{
}

// The fields are reset first, so every failure leaves the address invalid with ip 0, while host_
// keeps the text as given. A dotted quad is taken as it is; only other text goes to the resolver.
bool stIPV4Address::SetHost(const std::string& host, int timeoutMs)
{
    host_ = host;
    ip_ = 0;
    valid_ = false;
    // An embedded NUL would make c_str() hand only the part before it to inet_pton or the
    // resolver, so such a host is refused.
    if (host.empty() || host.find('\0') != std::string::npos)
        return false;
    in_addr numeric;
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1)
    {
        ip_ = ntohl(numeric.s_addr);
        valid_ = true;
        return true;
    }
    uint32_t ip = 0;
    if (!ResolveWithin(host, ip, timeoutMs))
        return false;
    ip_ = ip;
    valid_ = true;
    return true;
}

// Byte 0 is the top byte of the host-order ip. For 0xC0000207, i=0 shifts by 24 and gives 192, and
// i=3 shifts by 0 and gives 7.
unsigned char stIPV4Address::GetByte(int i) const
{
    if (i < 0 || i > 3)
        return 0;
    return static_cast<unsigned char>((ip_ >> (24 - 8 * i)) & 0xFFu);
}

std::string stIPV4Address::GetIPText() const
{
    return DottedQuad(ip_);
}

// Always uses the numeric form, even when the host was given as a name.
std::string stIPV4Address::ToString() const
{
    return GetIPText() + ":" + std::to_string(port_);
}

// ---------------------------------------------------------------------------
// stSocket

stSocket::stSocket() = default;

// A negative fd leaves the socket closed and not connected. Otherwise the socket owns the
// descriptor from here on, and destruction closes it.
stSocket::stSocket(int fd) : fd_(fd)
{
    if (fd_ >= 0)
    {
        SetNonBlocking(fd_);
        connected_ = true;
    }
}

stSocket::~stSocket()
{
    Close();
}

// Each call overwrites the previous outcome, which is why every operation starts with
// SetError(ST_SOCKET_NOERROR). lost_ is sticky: only ST_SOCKET_LOST sets it and only Connect
// clears it, so IsConnected stays false after a loss until the next connect.
void stSocket::SetError(stSocketError error, int err)
{
    lastError_ = error;
    lastErrno_ = err;
    if (error == ST_SOCKET_LOST)
        lost_ = true;
}

// Only ends computed after this call see the deadline; an operation whose end is already computed
// keeps that end.
void stSocket::SetDeadline(Clock::time_point deadline)
{
    hasDeadline_ = true;
    deadline_ = deadline;
}

void stSocket::ClearDeadline()
{
    hasDeadline_ = false;
}

// One operation's end point: timeout_ seconds from now, or the deadline if that comes sooner.
// Example: a 600 s timeout with a deadline 5 s away gives an end 5 s away. It is computed once per
// operation, so all retries inside the loop share it.
Clock::time_point stSocket::OperationEnd() const
{
    const auto end = After(std::min<long long>(timeout_, kMaxWaitMs / 1000) * 1000);
    return hasDeadline_ ? std::min(end, deadline_) : end;
}

// revents may hold POLLERR or POLLHUP rather than the event asked for. Callers treat any nonzero
// value as a reason to retry the system call, which then reports the real error or the close.
short stSocket::WaitFor(short events, Clock::time_point end)
{
    pollfd p;
    p.fd = fd_;
    p.events = events;
    int err = 0;
    switch (PollUntil(&p, 1, end, err))
    {
    case POLL_READY:
        return p.revents;
    case POLL_TIMEOUT:
        SetError(ST_SOCKET_TIMEDOUT);
        return 0;
    case POLL_STOPPED:
        SetError(ST_SOCKET_STOPPED);
        return 0;
    case POLL_FAILED:
    default:
        SetError(ST_SOCKET_IOERR, err);
        return 0;
    }
}

bool stSocket::Connect(const stIPV4Address& address)
{
    return Connect(address, static_cast<int>(timeout_));
}

// Any earlier descriptor is closed and the loss flag cleared first, so a socket can be connected
// again. The descriptor is created non-blocking, so connect returns at once and the wait is done
// by poll with its stop checks.
bool stSocket::Connect(const stIPV4Address& address, int timeoutSeconds)
{
    Close();
    lastCount_ = 0;
    SetError(ST_SOCKET_NOERROR);
    lost_ = false;
    // 0.0.0.0 as a destination reaches this very host: never what a client
    // asked for.
    if (!address.IsValid() || address.GetIP() == 0)
    {
        SetError(ST_SOCKET_INVADDR);
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        SetError(ST_SOCKET_IOERR, errno);
        return false;
    }
    const sockaddr_in sa = ToSockaddr(address);
    const int r = connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    // Any other errno is an immediate error. The descriptor is closed before SetError, and errno
    // is copied first so that Close cannot change it.
    if (r < 0 && errno != EINPROGRESS && errno != EINTR)
    {
        const int err = errno;
        Close();
        SetError(ST_SOCKET_IOERR, err);
        return false;
    }
    if (r < 0)
    {
        // In progress (an interrupted connect goes on in the background too):
        // writability tells that it ended, SO_ERROR how.
        auto end = After(static_cast<long long>(timeoutSeconds) * 1000);
        // A deadline bounds Connect's own timeout in the same way that OperationEnd bounds reads
        // and writes.
        if (hasDeadline_)
            end = std::min(end, deadline_);
        if (WaitFor(POLLOUT, end) == 0)
        {
            // The timeout, stop or poll error recorded by WaitFor is kept and set again after the
            // descriptor is closed.
            const stSocketError e = lastError_;
            const int err = lastErrno_;
            Close();
            SetError(e, err);
            return false;
        }
        int soError = 0;
        socklen_t len = sizeof(soError);
        // If getsockopt itself fails, its errno is reported as the connect error.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) < 0)
            soError = errno;
        if (soError != 0)
        {
            Close();
            SetError(ST_SOCKET_IOERR, soError);
            return false;
        }
    }
    // A connect that succeeded at once (r == 0) skips the wait.
    connected_ = true;
    return true;
}

// Example in mode none, with 10 of 100 bytes waiting: recv returns 10, the loop breaks, and
// LastCount is 10 with no error. In wait-all the loop goes on until all 100 bytes arrive or an
// error stops it, and bytes already read still count. A size of 0 returns count 0 with no error.
stSocket& stSocket::Read(void* buffer, size_t size)
{
    lastCount_ = 0;
    SetError(ST_SOCKET_NOERROR);
    if (fd_ < 0)
    {
        SetError(ST_SOCKET_INVSOCK);
        return *this;
    }
    if (size == 0)
        return *this;
    char* p = static_cast<char*>(buffer);
    const auto end = OperationEnd();
    size_t total = 0;
    while (total < size)
    {
        const ssize_t n = recv(fd_, p + total, size - total, 0);
        if (n > 0)
        {
            total += static_cast<size_t>(n);
            if (!(flags_ & ST_SOCKET_WAITALL))
                break;
            continue;
        }
        // recv returning 0 means the peer closed in order; SetError then sets lost_.
        if (n == 0)
        {
            SetError(ST_SOCKET_LOST);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // When WaitFor returns 0 it has already set TIMEDOUT, STOPPED or IOERR, so breaking
            // keeps that error beside the bytes read so far.
            if (WaitFor(POLLIN, end) == 0)
                break;
            continue;
        }
        SetError(IsConnectionLoss(errno) ? ST_SOCKET_LOST : ST_SOCKET_IOERR, errno);
        break;
    }
    lastCount_ = total;
    return *this;
}

// Same structure as Read, but waiting for POLLOUT. MSG_NOSIGNAL turns a send to a closed peer into
// EPIPE, which is reported as ST_SOCKET_LOST, instead of a signal.
stSocket& stSocket::Write(const void* buffer, size_t size)
{
    lastCount_ = 0;
    SetError(ST_SOCKET_NOERROR);
    if (fd_ < 0)
    {
        SetError(ST_SOCKET_INVSOCK);
        return *this;
    }
    if (size == 0)
        return *this;
    const char* p = static_cast<const char*>(buffer);
    const auto end = OperationEnd();
    size_t total = 0;
    while (total < size)
    {
        const ssize_t n = send(fd_, p + total, size - total, MSG_NOSIGNAL);
        if (n > 0)
        {
            total += static_cast<size_t>(n);
            if (!(flags_ & ST_SOCKET_WAITALL))
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (WaitFor(POLLOUT, end) == 0)
                break;
            continue;
        }
        // A send that returns 0 for a nonzero size sets no errno; it is treated as EPIPE, that is,
        // as a lost connection.
        const int err = n < 0 ? errno : EPIPE;
        SetError(IsConnectionLoss(err) ? ST_SOCKET_LOST : ST_SOCKET_IOERR, err);
        break;
    }
    lastCount_ = total;
    return *this;
}

// True when the terminator came, or when `max` bytes came without it (then `found` is false).
// False, with the bytes so far in `out`, when the socket fails, closes or times out. Example: with
// "ab\ncd" waiting and terminator '\n', the peek sees 5 bytes, the hit is at index 2, take is 3,
// and "cd" stays queued.
bool stSocket::ReadThrough(char terminator, size_t max, std::string& out, bool& found)
{
    out.clear();
    found = false;
    lastCount_ = 0;
    SetError(ST_SOCKET_NOERROR);
    if (fd_ < 0)
    {
        SetError(ST_SOCKET_INVSOCK);
        return false;
    }
    const auto end = OperationEnd();
    // One byte above kMaxText, so ReadCString's limit of kMaxText+1 fits in a single peek; a
    // larger max simply takes more passes.
    char buf[kMaxText + 1];
    while (out.size() < max)
    {
        // `want` never exceeds what is left of `max`, so `out` never grows past `max`.
        const size_t want = std::min(max - out.size(), sizeof(buf));
        // Look first, then take exactly the bytes up to the terminator, so
        // that whatever follows it stays in the socket for the next reader.
        const ssize_t n = recv(fd_, buf, want, MSG_PEEK);
        if (n > 0)
        {
            const void* hit = std::memchr(buf, terminator, static_cast<size_t>(n));
            const size_t take =
                hit ? static_cast<size_t>(static_cast<const char*>(hit) - buf) + 1 : static_cast<size_t>(n);
            const ssize_t m = recv(fd_, buf, take, 0);
            // Covers a failure between the peek and the take; EINTR or EAGAIN goes back to a fresh
            // peek.
            if (m <= 0)
            {
                if (m < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                SetError(m == 0 || IsConnectionLoss(errno) ? ST_SOCKET_LOST : ST_SOCKET_IOERR,
                         m == 0 ? 0 : errno);
                return false;
            }
            out.append(buf, static_cast<size_t>(m));
            lastCount_ += static_cast<size_t>(m);
            // If m is below `take`, the terminator was not among the bytes taken; the loop peeks
            // again for the rest.
            if (hit && static_cast<size_t>(m) == take)
            {
                found = true;
                return true;
            }
            continue;
        }
        if (n == 0)
        {
            SetError(ST_SOCKET_LOST);
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            if (WaitFor(POLLIN, end) == 0)
                return false;
            continue;
        }
        SetError(IsConnectionLoss(errno) ? ST_SOCKET_LOST : ST_SOCKET_IOERR, errno);
        return false;
    }
    // Reaching `max` without the terminator is success with `found` false; ReadLine accepts that
    // case and ReadCString refuses it.
    return true;
}

// Example: (2, 500) waits up to 2.5 s, and (0, 0) makes a single zero-timeout poll. It sets no
// error fields, and revents includes hang-up and error, so true can also mean that the next Read
// will report a close.
bool stSocket::WaitForRead(long seconds, long milliseconds)
{
    if (fd_ < 0)
        return false;
    Clock::time_point end;
    if (seconds < 0)
        end = OperationEnd();
    else
        end = After(std::min<long long>(seconds, kMaxWaitMs / 1000) * 1000 + milliseconds);
    pollfd p;
    p.fd = fd_;
    p.events = POLLIN;
    int err = 0;
    return PollUntil(&p, 1, end, err) == POLL_READY && p.revents != 0;
}

// `index` maps each poll entry back to its position in `sockets`, since skipped entries leave
// gaps. Example: {A, null, B} polls two entries with index {0, 2}, so a readable B sets
// (*readable)[2].
bool stSocket::WaitForReadAny(const std::vector<stSocket*>& sockets, int timeoutMs,
                              std::vector<bool>* readable)
{
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < sockets.size(); ++i)
    {
        if (sockets[i] && sockets[i]->fd_ >= 0)
        {
            pollfd p;
            p.fd = sockets[i]->fd_;
            p.events = POLLIN;
            p.revents = 0;
            fds.push_back(p);
            index.push_back(i);
        }
    }
    // The flags are reset before the empty check, so the caller gets one false per entry even when
    // nothing was polled.
    if (readable)
        readable->assign(sockets.size(), false);
    if (fds.empty())
        return false;
    int err = 0;
    if (PollUntil(fds.data(), fds.size(), After(timeoutMs), err) != POLL_READY)
        return false;
    bool any = false;
    for (size_t k = 0; k < fds.size(); ++k)
    {
        if (fds[k].revents != 0)
        {
            any = true;
            if (readable)
                (*readable)[index[k]] = true;
        }
    }
    return any;
}

bool stSocket::GetPeer(stIPV4Address& address) const
{
    return AddressOf(fd_, true, address);
}

bool stSocket::GetLocal(stIPV4Address& address) const
{
    return AddressOf(fd_, false, address);
}

// fd_ is kept, so IsOk stays true after a shutdown while IsConnected turns false.
void stSocket::Shutdown()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    connected_ = false;
}

// Once fd_ is -1, further calls only clear connected_. The error fields are left for the caller to
// inspect.
void stSocket::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    connected_ = false;
}

// ---------------------------------------------------------------------------
// stServerSocket

stServerSocket::stServerSocket(const stIPV4Address& address)
{
    Listen(address);
}

stServerSocket::~stServerSocket()
{
    Close();
}

bool stServerSocket::Listen(const stIPV4Address& address)
{
    Close();
    lastErrno_ = 0;
    if (!address.IsValid())
    {
        lastErrno_ = EADDRNOTAVAIL;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        lastErrno_ = errno;
        return false;
    }
    const int on = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in sa = ToSockaddr(address);
    // The errno saved is from whichever of bind or listen failed, and it is taken before Close
    // runs.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) < 0 || listen(fd_, SOMAXCONN) < 0)
    {
        lastErrno_ = errno;
        Close();
        return false;
    }
    return true;
}

// Only POLLIN counts here, so an error condition on the listener alone answers false.
bool stServerSocket::WaitForAccept(int milliseconds)
{
    if (fd_ < 0)
        return false;
    pollfd p;
    p.fd = fd_;
    p.events = POLLIN;
    int err = 0;
    return PollUntil(&p, 1, After(milliseconds), err) == POLL_READY && (p.revents & POLLIN);
}

// The end is fixed once, so retries after ECONNABORTED or an empty wake share a single time
// budget. The accepted descriptor is already non-blocking and close-on-exec, and stSocket(int)
// marks it connected.
std::unique_ptr<stSocket> stServerSocket::Accept(int milliseconds)
{
    if (fd_ < 0)
        return nullptr;
    const auto end = After(milliseconds);
    for (;;)
    {
        sockaddr_in sa;
        socklen_t len = sizeof(sa);
        const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return std::unique_ptr<stSocket>(new stSocket(fd));
        const int err = errno;
        if (err == EINTR)
            continue;
        // EAGAIN: nobody waits; ECONNABORTED: the client gave up before it was
        // taken. Either way wait for the next one while time remains.
        if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED)
        {
            lastErrno_ = err;
            return nullptr;
        }
        // With milliseconds 0 this returns null after the first accept that finds nothing, without
        // any poll.
        if (MsUntil(end) == 0)
            return nullptr;
        pollfd p;
        p.fd = fd_;
        p.events = POLLIN;
        int perr = 0;
        // A poll timeout, stop or failure returns null and leaves lastErrno_ unchanged.
        if (PollUntil(&p, 1, end, perr) != POLL_READY)
            return nullptr;
    }
}

bool stServerSocket::GetLocal(stIPV4Address& address) const
{
    return AddressOf(fd_, false, address);
}

void stServerSocket::Shutdown()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

void stServerSocket::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------
// Helpers

bool ReadCString(stSocket& socket, std::string& text)
{
    // One byte more than the longest text, so that a text of exactly the
    // maximum length is still read with its NUL.
    bool found = false;
    if (!socket.ReadThrough('\0', kMaxText + 1, text, found))
    {
        text.clear();
        return false;
    }
    if (!found)
    {
        // No NUL within the limit: the text would be cut and the rest of it
        // taken for the next field. Refuse it instead.
        text.clear();
        return false;
    }
    // Removes the NUL that ReadThrough appended last; `found` ensures that it is there.
    text.pop_back();
    return true;
}

// The line feed, and a carriage return before it, stay in `text`. A line cut at 1024 bytes also
// answers true, and only the missing '\n' tells the caller so.
bool ReadLine(stSocket& socket, std::string& text)
{
    bool found = false;
    return socket.ReadThrough('\n', kMaxText, text, found);
}

// Ownership is decided at construction: only the outermost guard sets and clears the deadline, so
// nested guards share its time limit.
stSocketDeadline::stSocketDeadline(stSocket& socket) : socket_(socket), owned_(!socket.HasDeadline())
{
    if (owned_)
        socket_.SetDeadline(After(std::min<long long>(socket.GetTimeout(), kMaxWaitMs / 1000) * 1000));
}

stSocketDeadline::~stSocketDeadline()
{
    if (owned_)
        socket_.ClearDeadline();
}

// Each Read runs in the socket's current mode, and the loop asks for whatever is still missing.
// The guard makes every read share one deadline. Example: 10 bytes arriving as 4 and then 6 take
// two reads and return true with *done = 10.
bool ReadExactly(stSocket& socket, void* data, size_t size, size_t* done)
{
    stSocketDeadline deadline(socket);
    unsigned char* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    bool ok = true;
    while (got < size)
    {
        socket.Read(bytes + got, size - got);
        const size_t count = socket.LastCount();
        if (count == 0 || count > size - got)
        {
            ok = false;
            break;
        }
        got += count;
        // An error that came together with the last missing bytes still counts as success.
        if (socket.Error() && got < size)
        {
            ok = false;
            break;
        }
    }
    if (done != nullptr)
        *done = got;
    return ok;
}

// Sets no deadline of its own: each Write computes its own end from the timeout and from any
// deadline already set.
bool WriteExactly(stSocket& socket, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t sent = 0;
    while (sent < size)
    {
        socket.Write(bytes + sent, size - sent);
        const size_t count = socket.LastCount();
        if (count == 0 || count > size - sent)
            return false;
        sent += count;
        if (socket.Error() && sent < size)
            return false;
    }
    return true;
}

// Only the first ':' splits. So "a:b:80" gives host "a" and a port read from "b:80", where parsing
// stops at 'b' and gives 0. The host part is not checked and may be empty.
bool ParseHostPort(const char* text, std::string& host, unsigned short& port)
{
    if (!text)
        return false;
    const char* colon = std::strchr(text, ':');
    if (!colon)
    {
        host = text;
        port = 0;
        return true;
    }
    host.assign(text, static_cast<size_t>(colon - text));
    // Like atoi, but kept to 16 bits without overflowing on long digit runs:
    // the low 16 bits of a sum of products depend only on the low 16 bits of
    // its terms.
    const char* p = colon + 1;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = (value * 10u + static_cast<uint32_t>(*p - '0')) & 0xFFFFu;
    if (negative)
        value = (0x10000u - value) & 0xFFFFu;
    port = static_cast<unsigned short>(value);
    return true;
}

// ParseHostPort fails only on null, which is handled above. SetHost may wait up to its 30 s
// default for a name lookup; its answer shows only through IsValid on the result.
stIPV4Address MakeIPV4Address(const char* text)
{
    stIPV4Address address;
    if (!text)
        return address;
    std::string host;
    unsigned short port = 0;
    ParseHostPort(text, host, port);
    address.SetHost(host);
    address.SetPort(port);
    return address;
}

// Reads the version byte alone first, so a client that is not SOCKS 4 is refused after a single
// byte. The other seven header bytes, the user id and any 4a host are then read in wait-all mode.
// Byte 1 is the command, bytes 2 and 3 the big-endian port, and bytes 4 to 7 the IPv4 address.
bool Socks4(stSocket& socket, std::string& target)
{
    LOG_MSG(LOG_DEBUG, "Starting SOCKS 4 Negotiation\n");
    const int flags = socket.GetFlags();
    // A client that trickles its request byte by byte gets one timeout for the
    // whole handshake, not one per read.
    socket.SetDeadline(After(std::min<long long>(socket.GetTimeout(), kMaxWaitMs / 1000) * 1000));
    // Lifts the handshake deadline so it does not bound later use of the socket.
    auto fail = [&socket]() {
        socket.ClearDeadline();
        LOG_MSG(LOG_DEBUG, "Ending SOCKS 4 Negotiation\n");
        return false;
    };

    unsigned char request[8];
    socket.Read(request, 1);
    if (socket.LastCount() < 1)
    {
        LOG_MSG(LOG_ERROR, "Socks4: read(1) error\n");
        return fail();
    }
    if (request[0] != 4)
    {
        LOG_MSG(LOG_ERROR, "Socks4: not a socks 4 client\n");
        return fail();
    }
    socket.SetFlags(ST_SOCKET_WAITALL);
    socket.Read(request + 1, 7);
    if (socket.LastCount() < 7)
    {
        LOG_MSG(LOG_ERROR, "Socks4: read(2) error\n");
        return fail();
    }
    std::string user;
    if (!ReadCString(socket, user))
    {
        LOG_MSG(LOG_ERROR, "Socks4: error while reading userID\n");
        return fail();
    }
    LOG_MSG(LOG_DEBUG, "SOCKS4 userID: %s\n", user.c_str());

    // Example: bytes 0x1F and 0x90 give (0x1F << 8) | 0x90 = 8080.
    const unsigned port = (static_cast<unsigned>(request[2]) << 8) | request[3];
    const bool socks4a = request[4] == 0 && request[5] == 0 && request[6] == 0;
    std::string host;
    std::string result;
    if (!socks4a)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", request[4], request[5], request[6],
                      request[7], port);
        result = text;
    }
    else
    {
        if (!ReadCString(socket, host))
        {
            LOG_MSG(LOG_ERROR, "Socks4: error while reading SOCKS 4a host\n");
            return fail();
        }
        result = host + ":" + std::to_string(port);
    }
    LOG_MSG(LOG_DEBUG, "SOCKS4 host: %s\r\n", result.c_str());

    if (request[1] != 1)
    {
        LOG_MSG(LOG_ERROR, "Socks4: error, client is not asking for SOCKS 4 connect mode\n");
        return fail();
    }
    // Refused before the grant: a client must never be told that a request
    // the server will not serve was granted.
    if (socks4a && request[7] == 0)
    {
        LOG_MSG(LOG_ERROR, "Socks4: bad address requested (0.0.0.0)\n");
        return fail();
    }
    if (socks4a && host.empty())
    {
        LOG_MSG(LOG_ERROR, "Socks4: error while reading SOCKS 4a host\n");
        return fail();
    }

    unsigned char reply[8];
    // The grant echoes the request's port and address bytes, and byte 1 becomes 90, the SOCKS 4
    // code for a granted request.
    std::memcpy(reply, request, sizeof(reply));
    reply[1] = 90;
    socket.Write(reply, sizeof(reply));
    if (socket.LastCount() < sizeof(reply))
    {
        LOG_MSG(LOG_ERROR, "Socks4: send error\n");
        return fail();
    }
    socket.ClearDeadline();
    LOG_MSG(LOG_DEBUG, "Ending SOCKS 4 Negotiation\n");
    socket.SetFlags(flags);
    target = result;
    return true;
}
