// The server's own TCP socket layer, and the helpers that read from it.
//
// Sessions and listeners run on worker threads without an event loop, so every
// socket here is a non-blocking BSD descriptor waited on with poll(): every
// wait honours the socket's timeout, works for descriptors above 1023, and is
// cut into slices of at most 200 ms between which the calling wxThread is asked
// whether it should stop. A stop request therefore ends any blocked read,
// write, connect, accept or handshake within a fraction of a second.
//
// Only IPv4 is spoken. Sends never raise SIGPIPE (MSG_NOSIGNAL).
#ifndef VORN_TOOLS_SOCKET_H
#define VORN_TOOLS_SOCKET_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An IPv4 address and a port. A host name is resolved when it is set; a name
// that does not resolve leaves the address invalid (IsValid() false) and every
// connect to it fails: it never silently becomes 0.0.0.0.
class stIPV4Address
{
public:
    // 0.0.0.0 port 0: the any-address, valid (for listening on every interface).
    stIPV4Address();
    // `ip` in host byte order: 192.0.2.7 is 0xC0000207.
    stIPV4Address(uint32_t ip, unsigned short port);

    // Sets the host from a dotted quad or a name (getaddrinfo, IPv4 only; the
    // first address found). An empty or unresolvable name makes the address
    // invalid and answers false. A name lookup waits at most `timeoutMs` and
    // ends early when the calling thread is asked to stop.
    bool SetHost(const std::string& host, int timeoutMs = 30000);
    void SetPort(unsigned short port) { port_ = port; }

    bool IsValid() const { return valid_; }
    // Host byte order.
    uint32_t GetIP() const { return ip_; }
    // The i-th byte in network order (0 is the first: 192 of 192.0.2.7).
    unsigned char GetByte(int i) const;
    unsigned short GetPort() const { return port_; }
    // The host as it was given (a name stays a name); the dotted quad when the
    // address was set from a number.
    const std::string& GetHost() const { return host_; }
    // "192.0.2.7".
    std::string GetIPText() const;
    // "192.0.2.7:80".
    std::string ToString() const;

private:
    std::string host_;
    uint32_t ip_ = 0;
    unsigned short port_ = 0;
    bool valid_ = true;
};

// Read and write modes.
enum stSocketFlags
{
    // A read waits up to the timeout for the first byte, then returns what is
    // there; a write waits up to the timeout until it can send, then sends
    // what the system accepts.
    ST_SOCKET_NONE = 0,
    // A read or write returns only when every byte has moved, the timeout has
    // expired, the peer closed or an error occurred.
    ST_SOCKET_WAITALL = 1
};

// The outcome of the last operation on a socket.
enum stSocketError
{
    ST_SOCKET_NOERROR = 0,
    ST_SOCKET_INVSOCK,   // no open descriptor
    ST_SOCKET_INVADDR,   // the address is invalid, unresolved or 0.0.0.0
    ST_SOCKET_IOERR,     // the system reported an error (see LastErrno())
    ST_SOCKET_TIMEDOUT,  // the timeout expired before the operation completed
    ST_SOCKET_LOST,      // the peer closed or reset the connection
    ST_SOCKET_STOPPED    // the calling thread was asked to stop
};

// True when the calling wxThread has been asked to stop (never on the main
// thread). Every wait of this layer gives up when it turns true.
bool stStopRequested();

// A connected TCP socket: an accepted client or a connection to a server.
// Not thread-safe: one thread uses a socket at a time.
class stSocket
{
public:
    // An unconnected socket (mode none, timeout 600 s); Connect opens it.
    stSocket();
    // Takes over a connected descriptor (made non-blocking here).
    explicit stSocket(int fd);
    ~stSocket();
    stSocket(const stSocket&) = delete;
    stSocket& operator=(const stSocket&) = delete;

    // Connects to `address`, waiting up to the socket's timeout (or
    // `timeoutSeconds`). Fails at once for an invalid address or 0.0.0.0,
    // which would reach this very host.
    bool Connect(const stIPV4Address& address);
    bool Connect(const stIPV4Address& address, int timeoutSeconds);

    // Reads up to `size` bytes into `buffer` in the current mode; LastCount()
    // tells how many arrived. A peer that closed, an expired timeout or a stop
    // request set the error flag (in mode none only when nothing was read; in
    // wait-all whenever fewer than `size` bytes arrived).
    stSocket& Read(void* buffer, size_t size);
    // Writes `size` bytes in the current mode; LastCount() tells how many left.
    stSocket& Write(const void* buffer, size_t size);

    // Waits until data (or the peer's close, or an error) is there to read.
    // seconds < 0 waits for the socket's timeout; (0, 0) only looks.
    bool WaitForRead(long seconds = -1, long milliseconds = 0);
    // Waits for readability on any of `sockets` (null or closed entries are
    // skipped) up to `timeoutMs` (0 only looks). True when at least one is
    // readable; `readable`, when given, receives one flag per entry.
    static bool WaitForReadAny(const std::vector<stSocket*>& sockets, int timeoutMs,
                               std::vector<bool>* readable = nullptr);

    size_t LastCount() const { return lastCount_; }
    bool Error() const { return lastError_ != ST_SOCKET_NOERROR; }
    stSocketError LastError() const { return lastError_; }
    // errno of the last ST_SOCKET_IOERR.
    int LastErrno() const { return lastErrno_; }

    void SetFlags(int flags) { flags_ = flags; }
    int GetFlags() const { return flags_; }
    void SetTimeout(long seconds) { timeout_ = seconds < 0 ? 0 : seconds; }
    long GetTimeout() const { return timeout_; }

    // Bounds every following wait, whatever the timeout, by an absolute time
    // point (a handshake made of many small reads must not take one timeout
    // per read). ClearDeadline lifts it.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearDeadline();
    bool HasDeadline() const { return hasDeadline_; }

    // Open descriptor.
    bool IsOk() const { return fd_ >= 0; }
    // Open, connected, and the peer has not been seen to close or reset.
    bool IsConnected() const { return fd_ >= 0 && connected_ && !lost_; }

    bool GetPeer(stIPV4Address& address) const;
    bool GetLocal(stIPV4Address& address) const;

    // Ends both directions of the connection; the descriptor stays open until
    // Close or destruction, so a peer sees the end at once.
    void Shutdown();
    void Close();

    int GetDescriptor() const { return fd_; }

private:
    friend bool ReadCString(stSocket& socket, std::string& text);
    friend bool ReadLine(stSocket& socket, std::string& text);

    // Waits for `events` until the operation's end point; sets lastError_ on
    // timeout or stop. Returns the poll revents, or 0.
    short WaitFor(short events, std::chrono::steady_clock::time_point end);
    std::chrono::steady_clock::time_point OperationEnd() const;
    // Reads the bytes up to and including `terminator`, at most `max` bytes,
    // without taking anything after it from the socket. `found` tells whether
    // the terminator came.
    bool ReadThrough(char terminator, size_t max, std::string& out, bool& found);
    void SetError(stSocketError error, int err = 0);

    int fd_ = -1;
    int flags_ = ST_SOCKET_NONE;
    long timeout_ = 600;
    bool connected_ = false;
    bool lost_ = false;
    bool hasDeadline_ = false;
    std::chrono::steady_clock::time_point deadline_;
    size_t lastCount_ = 0;
    stSocketError lastError_ = ST_SOCKET_NOERROR;
    int lastErrno_ = 0;
};

// A listening TCP socket (backlog SOMAXCONN, SO_REUSEADDR).
class stServerSocket
{
public:
    stServerSocket() = default;
    // Listens on `address` at once; IsOk() tells whether it does.
    explicit stServerSocket(const stIPV4Address& address);
    ~stServerSocket();
    stServerSocket(const stServerSocket&) = delete;
    stServerSocket& operator=(const stServerSocket&) = delete;

    // Binds and listens; port 0 takes a free port (see GetLocal). False when
    // the address is invalid, the port is in use or the address is not local.
    bool Listen(const stIPV4Address& address);
    bool IsOk() const { return fd_ >= 0; }

    // Waits up to `milliseconds` (0 only looks) for a pending connection.
    bool WaitForAccept(int milliseconds = 0);
    // Accepts a pending connection, waiting up to `milliseconds` for one (0:
    // not at all). Null when none came (or it vanished before it was taken).
    // The new socket is in mode none with a 600-second timeout.
    std::unique_ptr<stSocket> Accept(int milliseconds = 0);

    bool GetLocal(stIPV4Address& address) const;
    int GetErrno() const { return lastErrno_; }
    // -1 when not listening.
    int GetDescriptor() const { return fd_; }

    void Shutdown();
    void Close();

private:
    int fd_ = -1;
    int lastErrno_ = 0;
};

// Reads a NUL-terminated text of at most 1024 bytes (the NUL is taken from the
// socket but not stored). False when the socket fails before the NUL, or when
// 1024 bytes came without one (then 1025 bytes have been taken).
bool ReadCString(stSocket& socket, std::string& text);

// Reads a line: up to and including a line feed, or 1024 bytes without one
// (the rest stays in the socket). False when the socket fails first.
bool ReadLine(stSocket& socket, std::string& text);

// While it lives, every read and wait on the socket ends within one socket
// timeout from its construction: a peer that trickles a message byte by byte
// cannot stretch it to one timeout per byte. A deadline already set (by an
// enclosing scope) stays as it is.
class stSocketDeadline
{
public:
    explicit stSocketDeadline(stSocket& socket);
    ~stSocketDeadline();
    stSocketDeadline(const stSocketDeadline&) = delete;
    stSocketDeadline& operator=(const stSocketDeadline&) = delete;

private:
    stSocket& socket_;
    bool owned_;
};

// Reads exactly size bytes, over as many reads as it takes, all within one
// socket timeout. False when the peer closes, the socket fails or the time
// runs out first; done (when given) receives how many bytes arrived.
bool ReadExactly(stSocket& socket, void* data, size_t size, size_t* done = nullptr);

// Writes all size bytes, over as many writes as it takes; false when the
// socket fails or accepts nothing more first.
bool WriteExactly(stSocket& socket, const void* data, size_t size);

// Splits "host:port". Null → false. Without ':' the whole text is the host and
// the port 0. The port is read like atoi and kept to 16 bits ("70000" → 4464).
bool ParseHostPort(const char* text, std::string& host, unsigned short& port);

// The address of a "host:port" text (dotted quad or name, resolved here). A
// null text gives the any-address 0.0.0.0 port 0. A host that is empty or does
// not resolve gives an invalid address, on which a connect fails.
stIPV4Address MakeIPV4Address(const char* text);

// The server side of a SOCKS 4 or 4a connect request, read from a freshly
// accepted client socket. On success the client has been sent the grant and
// `target` holds "a.b.c.d:port" (SOCKS 4) or "name:port" (SOCKS 4a).
//
// A request is granted only once it is found acceptable: a wrong version, a
// command other than connect, the address 0.0.0.0, an empty 4a host name, and a
// user id or host name without a NUL within 1024 bytes are refused without any
// reply. A 4a name is not resolved here: the caller resolves the target
// (MakeIPV4Address) and fails its connect when the name does not resolve.
// The whole handshake is bounded by the socket's timeout, and by a stop request
// of the calling thread.
bool Socks4(stSocket& socket, std::string& target);

#endif
