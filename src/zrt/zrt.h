// Portable runtime layer: thread-local slots, the last system error,
// the environment, log outputs, byte order and IPv4 TCP sockets with time-outs. One header, one
// implementation per platform (zrt_posix.cpp, zrt_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Slot number returned by ZRT_ThreadTls_Create on failure.
constexpr uint32_t ZRT_TLS_INVALID = 0xFFFFFFFFu;

// The system error values the library compares against or reports. Windows
// reports would-block as 10035, an interrupted call as 10004, a time-out
// as 10060 and a refused connection as 10061.
#if defined(_WIN32)
constexpr int ZRT_ERR_WOULDBLOCK = 10035;
constexpr int ZRT_ERR_INTERRUPTED = 10004;
constexpr int ZRT_ERR_TIMEDOUT = 10060;  // WSAETIMEDOUT
constexpr int ZRT_ERR_CONNREFUSED = 10061;  // WSAECONNREFUSED
#else
constexpr int ZRT_ERR_WOULDBLOCK = 11;   // EAGAIN == EWOULDBLOCK on Linux
constexpr int ZRT_ERR_INTERRUPTED = 4;   // EINTR
constexpr int ZRT_ERR_TIMEDOUT = 110;    // ETIMEDOUT
constexpr int ZRT_ERR_CONNREFUSED = 111;  // ECONNREFUSED
#endif
bool ZRT_IsWouldBlock(int err);

int ZRT_InitEx();
int ZRT_FiniEx();

uint32_t ZRT_ThreadTls_Create();
int ZRT_ThreadTls_Destroy(uint32_t slot);
int ZRT_ThreadTls_SetValue(uint32_t slot, void *value);
void *ZRT_ThreadTls_GetValue(uint32_t slot);  // an untouched slot reads as 0
// A slot whose value, when its thread ends, is handed to cleanup (when not
// null): a pthread key destructor; on Windows the DLL's thread-detach notice,
// for at most ZRT_MAX_OWNED_SLOTS such slots at once. ZRT_ThreadTls_Destroy
// ends it; values other threads still hold then stay theirs.
constexpr int ZRT_MAX_OWNED_SLOTS = 4;
uint32_t ZRT_ThreadTls_CreateOwned(void (*cleanup)(void *));
#if defined(_WIN32)
// DllMain's thread detach: the ending thread's owned values to their cleanups.
void ZRT_ThreadEnded();
#endif

int ZRT_GetSystemLastError();

// Reads a process-environment variable into *out (UTF-8). On Windows this is
// the process's own block (GetEnvironmentVariableW), which sees what a host
// set at run time, not the C runtime's copy. False when unset or empty.
bool ZRT_GetEnv(const char *name, std::string *out);
// True when the variable is set, empty or not.
bool ZRT_IsEnvSet(const char *name);

// The process id, as the log lines show it.
int ZRT_GetPid();

// Keeps the calling thread's system errors (errno, and on Windows the last
// error, which holds Winsock's too) across its scope: failure paths log
// first and read the system error afterwards.
class ZRT_SystemErrorKeeper {
public:
    ZRT_SystemErrorKeeper();
    ~ZRT_SystemErrorKeeper();
    ZRT_SystemErrorKeeper(const ZRT_SystemErrorKeeper &) = delete;
    ZRT_SystemErrorKeeper &operator=(const ZRT_SystemErrorKeeper &) = delete;

private:
    int errno_;
    unsigned long last_error_;
};

// ---- Log outputs. Each call hands over one whole line (ending in a line
// feed, len counting it) and keeps the caller's errno and last error.

// The platform's debugger channel: standard error in one write on POSIX,
// OutputDebugStringA on Windows (line must also be followed by a zero byte).
void ZRT_DebugOutput(const char *line, size_t len);

// Paths (char*) below are UTF-8; on Windows one that is not valid UTF-8 is
// taken in the ANSI code page, as the hosts' A functions give them.

// A file opened for appending only: every write lands at its current end,
// also when other processes append to it, so whole lines never interleave.
using ZRT_File = intptr_t;
constexpr ZRT_File ZRT_FILE_INVALID = -1;
// Opens or creates path (UTF-8); ZRT_FILE_INVALID on failure, with the
// system error left for ZRT_GetSystemLastError. A symbolic link (reparse
// point) as the last component, or anything but a regular file, is refused
// (EINVAL / ERROR_CANT_ACCESS_FILE unless the open itself failed), and the
// open never waits (a FIFO without a reader).
ZRT_File ZRT_OpenAppend(const char *path);
// The same for a file of secrets (the TLS key log). A file it creates is
// readable and writable by its owner only (0600; on Windows it takes its
// folder's permissions). Refused, with *why saying so after the path: a
// link (reparse point) as the last component, an existing file open to
// group or others (POSIX; never narrowed: the file may not be the
// caller's to change), anything but a regular file or a FIFO, and a FIFO
// that no reader holds open (the open never waits). A FIFO stays
// non-blocking: a line a full pipe cannot take is dropped, a handshake
// never waits for the reader.
ZRT_File ZRT_OpenKeyLog(const char *path, std::string *why);
// Whether path (UTF-8) names a regular file that can be opened for reading,
// found without waiting: a FIFO or a device is not one.
bool ZRT_IsRegularFile(const char *path);
// False when the line was not written whole (a full disk, a file size limit).
bool ZRT_AppendLine(ZRT_File file, const char *line, size_t len);
void ZRT_CloseFile(ZRT_File file);

// What tells one version of a file from the next: its size, its times and,
// where the system has one, its identity (device and inode; volume and file
// index). Equal stamps: the same contents, for a file that is replaced by
// writing a new one and renaming it over the old, unless the file was
// changed within the tick of its time stamp (see ZRT_FileClockNow).
struct ZRT_FileStamp {
    uint64_t size = 0, modified = 0, changed = 0, device = 0, id = 0;
    bool operator==(const ZRT_FileStamp &o) const {
        return size == o.size && modified == o.modified && changed == o.changed &&
               device == o.device && id == o.id;
    }
    bool operator!=(const ZRT_FileStamp &o) const { return !(*this == o); }
};
// The clock the file system stamps modifications with, in the unit of
// ZRT_FileStamp::modified (POSIX: the coarse real-time clock in ns, which
// most file systems take their stamps from; Windows: the system time in
// 100 ns). A write after this reading gets a stamp no earlier than it.
uint64_t ZRT_FileClockNow();
// One second in the unit of ZRT_FileStamp::modified.
#if defined(_WIN32)
constexpr uint64_t ZRT_FILE_CLOCK_SECOND = 10000000u;
#else
constexpr uint64_t ZRT_FILE_CLOCK_SECOND = 1000000000u;
#endif
// The stamp of path (UTF-8); false when there is no file to read.
bool ZRT_StatFile(const char *path, ZRT_FileStamp *stamp);
// How ZRT_ReadFile ended.
enum class ZRT_ReadResult {
    Read,
    TooLong,     // longer than max_bytes
    NotRegular,  // a FIFO, a device, a folder
    Failed,      // the file's own: missing, not readable (the system error says which)
    Transient,   // not the file's: no descriptor or memory left, an I/O error, a signal
};
// Reads all of a file a setting names (UTF-8 path), at most max_bytes, and
// the stamp of the file that was read (taken from the open file: a file
// renamed over it meanwhile is never read under the old one's stamp). The
// open never waits (a FIFO without a writer), and only a regular file is
// read. Links are followed: certificates are often links into a store.
// On failure the system error is left for ZRT_GetSystemLastError.
ZRT_ReadResult ZRT_ReadFile(const char *path, size_t max_bytes, std::string *out,
                            ZRT_FileStamp *stamp);
// Whether a system error is one a later try can get past (no descriptor or
// memory left, an I/O error, an interrupted call, a sharing violation).
bool ZRT_IsTransientError(int err);

// The system log (syslog on POSIX, facility user, the host's ident left
// alone); false where there is none (Windows).
bool ZRT_HasSyslog();
void ZRT_Syslog(bool error, const char *line, size_t len);

#if defined(_WIN32)
// Hands each certificate of the system ROOT store (CertOpenSystemStore) to
// visit as DER bytes; false when the store cannot be opened.
bool ZRT_ForEachSystemRootCert(void (*visit)(const unsigned char *der, size_t len, void *arg),
                               void *arg);
// Hands the path and the name (both UTF-8) of each file directly in the
// folder dir (UTF-8; opened by its wide name) to visit; false when the
// folder cannot be read.
bool ZRT_ForEachFileIn(const char *dir, void (*visit)(const char *path, const char *name, void *arg),
                       void *arg);
#endif

uint32_t ZRT_Htonl(uint32_t v);
uint32_t ZRT_Ntohl(uint32_t v);

// Address record: 28 bytes, zero-filled by the caller (holds a sockaddr_in
// or a sockaddr_in6: family, port, flow label, address, scope).
struct ZRT_SockAddr {
    alignas(8) unsigned char bytes[28];
};

// Address families as the system numbers them.
constexpr int ZRT_AF_INET = 2;
#if defined(_WIN32)
constexpr int ZRT_AF_INET6 = 23;
#else
constexpr int ZRT_AF_INET6 = 10;
#endif
// The family an address record holds, and the length of its socket address.
int ZRT_AddrFamily(const ZRT_SockAddr *addr);
int ZRT_AddrLength(const ZRT_SockAddr *addr);

int ZRT_CreateSocket(int af, int type, int protocol);  // -1 on failure
// A TCP socket of addr's family; -1 on failure.
int ZRT_CreateTcpSocket(const ZRT_SockAddr *addr);

// What an address holds, in network byte order: the port and the IPv4
// address (v6 false), or the port, the IPv6 address and its scope.
struct ZRT_AddrParts {
    bool v6 = false;
    uint16_t port = 0;
    uint32_t ipv4 = 0;
    unsigned char ipv6[16] = {};
    uint32_t scope = 0;
};
ZRT_AddrParts ZRT_GetAddrParts(const ZRT_SockAddr *addr);
int ZRT_SetBuffSize(int sock, int send_size, int recv_size);
int ZRT_SetNoDelay(int sock, int on);
int ZRT_LingerOn(int sock, int seconds);
int ZRT_SetNonBlock(int sock, int on);
// Bounds each blocking send and receive on the socket to timeout_ms; 0
// clears the bound (block without limit again).
int ZRT_SetSendRecvTimeOut(int sock, int timeout_ms);
// An IP address from text, as every part of the library and its tool reads
// one: dotted IPv4 (four decimal parts, no leading zeros) or an IPv6
// literal (RFC 4291 forms, a dotted IPv4 tail allowed) with an optional
// scope after '%' (an interface number, or on POSIX an interface's name,
// turned into its number). An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// its IPv4 address, scope dropped: it reaches the same device.
struct ZRT_IpAddress {
    bool v6 = false;
    unsigned char bytes[16] = {};  // IPv4: the first 4
    uint32_t scope = 0;            // interface index; 0: none
    // A scope that names no interface now (POSIX): kept as written, with
    // scope 0. ZRT_MakeAddr refuses it; a table may still key by it.
    std::string scope_name;
};
// False for anything else, host names included.
bool ZRT_ParseIp(const char *text, ZRT_IpAddress *out);
// The name of interface index (POSIX); empty when there is none.
std::string ZRT_InterfaceName(uint32_t index);
// Fills addr (zeroed first) from text and a port: an IPv4 record for IPv4
// and IPv4-mapped text, an IPv6 one with its scope otherwise. 0, or -1
// when the text is not an address or its scope names no interface.
int ZRT_MakeAddr(const char *ip, int port, ZRT_SockAddr *addr);
// The same restricted to one family: ZRT_AF_INET takes the dotted IPv4
// form only, ZRT_AF_INET6 an IPv6 literal (a mapped one stays IPv6).
int ZRT_MakeAddrByString(int af, const char *ip, int port, ZRT_SockAddr *addr);
// Connects a blocking socket (as ZRT_CreateSocket makes it) within
// timeout_ms; it stays blocking. On Linux, with timeout_ms > 0, it keeps
// timeout_ms as its send time-out (SO_SNDTIMEO), which bounded the connect.
// On Windows a non-blocking socket is taken too, and stays non-blocking.
int ZRT_ConnectWithTimeOut(int sock, const ZRT_SockAddr *addr, int timeout_ms);
// Winsock has no per-call non-blocking flag: there every transfer on a
// blocking socket costs two mode switches around it (see ZRT_Send), so the
// exchange makes its plain socket non-blocking once, before its connect.
// On Linux it stays blocking: the flag is free per call.
#if defined(_WIN32)
constexpr bool ZRT_PLAIN_EXCHANGE_NONBLOCKING = true;
#else
constexpr bool ZRT_PLAIN_EXCHANGE_NONBLOCKING = false;
#endif
// Waits up to timeout_ms (negative: 0) until sock can be read, or written
// when for_write. Positive: ready (a hang-up or socket error counts, the
// next transfer reports it), 0: timed out, negative: failure.
int ZRT_WaitReady(int sock, bool for_write, int timeout_ms);
// Move what can be moved now without blocking and without SIGPIPE.
// ZRT_Recv gives 0 when the peer closed; negative on failure.
int ZRT_Send(int sock, const void *buf, int len);
// Sends as the socket's own mode says (blocking or not), without SIGPIPE;
// negative with the system error set on failure. ZRT_WRITE_CAN_SIGNAL: a
// plain write(2) to a socket whose peer has gone raises SIGPIPE here.
int ZRT_SendInMode(int sock, const void *buf, int len);
#if defined(_WIN32)
constexpr bool ZRT_WRITE_CAN_SIGNAL = false;
#else
constexpr bool ZRT_WRITE_CAN_SIGNAL = true;
#endif
int ZRT_Recv(int sock, void *buf, int len);
// Linux: a blocking read bounded by the receive time-out (SO_RCVTIMEO) is
// one system call where a wait and a read are two, so the head wait of a
// plain exchange reads that way. Windows keeps its non-blocking socket: a
// read that runs out of its time-out there leaves the connection unusable.
#if defined(_WIN32)
constexpr bool ZRT_BLOCKING_HEAD_READS = false;
#else
constexpr bool ZRT_BLOCKING_HEAD_READS = true;
#endif
// The bound of each following blocking read (0: none); 0 or -1.
int ZRT_SetRecvTimeOut(int sock, int timeout_ms);
// One read in the socket's own mode, bounded by its receive time-out: what
// came, 0 when the peer closed, negative with the system error set (Linux:
// would block when the time-out ran out, interrupted when a signal ended
// it, which is not restarted, as a wait is not).
int ZRT_RecvInMode(int sock, void *buf, int len);
int ZRT_CloseSocket(int sock);

// ---- The non-blocking exchange.
// Starts a connect on a non-blocking socket: 0 connected, 1 under way (wait
// until the socket is writable, then ZRT_ConnectError), -1 failed with the
// system error set. A signal never fails it: the connect goes on.
int ZRT_StartConnect(int sock, const ZRT_SockAddr *addr);
// The result of a connect that was under way: 0, or its system error.
int ZRT_ConnectError(int sock);
// The bytes of this connection the peer has acknowledged so far, counted
// from its start (TCP_INFO on Linux, SIO_TCP_INFO on Windows); -1 where the
// system cannot tell.
long long ZRT_BytesAcked(int sock);
// Waits up to timeout_ms for sock to be readable or writable as asked; a
// signal does not end the wait, which goes on for the time left. Positive:
// ready (a hang-up or error counts), 0: timed out, negative: failure.
int ZRT_WaitEither(int sock, bool for_read, bool for_write, int timeout_ms);
// Milliseconds of a clock that never goes back.
long long ZRT_NowMs();

// One wait over many sockets: epoll on Linux, WSAPoll on Windows. Each
// socket carries a tag handed back when it is ready. On Linux a socket is
// watched edge-triggered for both directions from its first watch on (no
// call when its wait changes direction): it is reported when it becomes
// readable or writable, so its owner must have moved all it could before
// it waits.
#if defined(_WIN32)
constexpr bool ZRT_POLLER_EDGE = false;
#else
constexpr bool ZRT_POLLER_EDGE = true;
#endif
class ZRT_Poller {
public:
    ZRT_Poller();
    ~ZRT_Poller();
    ZRT_Poller(const ZRT_Poller &) = delete;
    ZRT_Poller &operator=(const ZRT_Poller &) = delete;
    bool ok() const;
    // Adds sock, or changes what it waits for; 0 or -1.
    int watch(int sock, bool for_read, bool for_write, void *tag);
    void forget(int sock);
    // Up to max tags of ready sockets into tags within timeout_ms (a signal
    // does not end the wait): their count, 0 on a time-out, -1 on failure.
    int wait(void **tags, int max, int timeout_ms);

private:
    struct State;
    State *state_;
};
