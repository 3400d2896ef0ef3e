// POSIX implementation of the runtime layer.

#include "zrt/zrt.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/time.h>
#include <time.h>
#include <cstddef>
#include <unistd.h>

// Maps sockets, waits, thread slots, the environment and the system log onto POSIX and Linux
// calls, leaving most failure details in errno, which a caller must read before another call
// changes it. A connection goes from ZRT_CreateTcpSocket either through ZRT_ConnectWithTimeOut,
// which returns once the outcome is settled, or through ZRT_StartConnect, a wait for writability
// and ZRT_ConnectError. The poll and epoll waits turn their time-out into a deadline on now_ms, so
// signals cannot stretch them.
static_assert(sizeof(sockaddr_in) <= sizeof(ZRT_SockAddr), "address record too small");

bool ZRT_IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Sockets need no process-wide start-up or shutdown here, so both succeed and keep no count.
int ZRT_InitEx() { return 0; }
int ZRT_FiniEx() { return 0; }

uint32_t ZRT_ThreadTls_Create() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return ZRT_TLS_INVALID;
    return static_cast<uint32_t>(key);
}

// At thread end pthread sets the slot to null first and then passes the old value to cleanup; a
// null value causes no call.
uint32_t ZRT_ThreadTls_CreateOwned(void (*cleanup)(void *)) {
    pthread_key_t key;
    if (pthread_key_create(&key, cleanup) != 0) return ZRT_TLS_INVALID;
    return static_cast<uint32_t>(key);
}

// pthread_key_delete runs no cleanup, so values still set must be released by their owners.
int ZRT_ThreadTls_Destroy(uint32_t slot) {
    return pthread_key_delete(static_cast<pthread_key_t>(slot)) == 0 ? 0 : -1;
}

int ZRT_ThreadTls_SetValue(uint32_t slot, void *value) {
    return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0 ? 0 : -1;
}

void *ZRT_ThreadTls_GetValue(uint32_t slot) {
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

int ZRT_GetSystemLastError() { return errno; }

bool ZRT_GetEnv(const char *name, std::string *out) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return false;
    // Copied, because a later change of the environment may invalidate what getenv returned.
    out->assign(v);
    return true;
}

bool ZRT_IsEnvSet(const char *name) { return std::getenv(name) != nullptr; }

// Read once and again only in a child after fork: each log line shows it,
// and getpid is a system call.
namespace {
// 0 means not read yet. Relaxed order is enough: the number guards no other data, and threads that
// race here store the same value.
std::atomic<int> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

int ZRT_GetPid() {
    // Registered before the first store, so a forked child cannot inherit a cached parent id. If
    // registration fails, the cache is not relied on and each call asks the system.
    static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0 || !forgotten_at_fork) {
        pid = static_cast<int>(::getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Only errno exists here; last_error_ stays 0.
ZRT_SystemErrorKeeper::ZRT_SystemErrorKeeper() : errno_(errno), last_error_(0) {}
ZRT_SystemErrorKeeper::~ZRT_SystemErrorKeeper() { errno = errno_; }


bool ZRT_HasSyslog() { return true; }

void ZRT_Syslog(bool error, const char *line, size_t len) {
    const int saved = errno;
    if (len > 0 && line[len - 1] == '\n') --len;  // syslog ends the record itself
    // The line goes in as an argument, so a percent sign in it is not read as a format, and the
    // precision bounds it without a terminating zero.
    syslog(LOG_USER | (error ? LOG_ERR : LOG_INFO), "%.*s", static_cast<int>(len), line);
    errno = saved;
}

uint32_t ZRT_Htonl(uint32_t v) { return htonl(v); }
uint32_t ZRT_Ntohl(uint32_t v) { return ntohl(v); }

int ZRT_CreateSocket(int af, int type, int protocol) {
    // Set in the same call that makes the socket: with a separate fcntl, another thread could fork
    // and exec in between and leak the descriptor to the new program.
    int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
    return s < 0 ? -1 : s;
}

int ZRT_CreateTcpSocket(const ZRT_SockAddr *addr) {
    return ZRT_CreateSocket(ZRT_AddrFamily(addr), SOCK_STREAM, IPPROTO_TCP);
}

// Both sizes are tried even when the first fails, so -1 can mean that one of them took effect.
int ZRT_SetBuffSize(int sock, int send_size, int recv_size) {
    int a = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof send_size);
    int b = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof recv_size);
    return (a == 0 && b == 0) ? 0 : -1;
}

int ZRT_SetNoDelay(int sock, int on) {
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}

int ZRT_LingerOn(int sock, int seconds) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = seconds;
    return setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int ZRT_SetNonBlock(int sock, int on) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    // Starts from the flags read above, so the other status flags survive.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0 ? 0 : -1;
}

namespace {

// Sets the socket's SO_SNDTIMEO or SO_RCVTIMEO to timeout_ms (0 or less: no
// bound); 0 or -1.
int set_time_out(int sock, int option, int timeout_ms) {
    // An all-zero timeval means no bound. 2500 ms becomes 2 s and 500000 microseconds.
    timeval tv{};
    if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
    }
    return setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : -1;
}

}  // namespace

int ZRT_SetSendRecvTimeOut(int sock, int timeout_ms) {
    const int a = set_time_out(sock, SO_SNDTIMEO, timeout_ms);
    const int b = set_time_out(sock, SO_RCVTIMEO, timeout_ms);
    return (a == 0 && b == 0) ? 0 : -1;
}


// Monotonic, so setting the system clock neither shortens nor stretches a deadline.
static long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits until the connect in progress on sock ends or deadline_ms (of
// now_ms) passes; the connect's error, ETIMEDOUT when it ran out.
int finish_connect(int sock, long long deadline_ms) {
    for (;;) {
        long long left = deadline_ms - now_ms();
        // A deadline already passed still gets one poll that does not wait, so a connect that has
        // ended by then is noticed.
        if (left < 0) left = 0;
        pollfd p{sock, POLLOUT, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return errno;
        if (pr == 0) return ETIMEDOUT;
        // Writable means only that the connect ended, well or badly; SO_ERROR tells which, 0 for
        // success.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
        return soerr;
    }
}

}  // namespace

int ZRT_ConnectWithTimeOut(int sock, const ZRT_SockAddr *addr, int timeout_ms) {
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto *to = reinterpret_cast<const sockaddr *>(addr->bytes);
    const socklen_t to_len = static_cast<socklen_t>(ZRT_AddrLength(addr));
    // Taken before the connect, so time spent there counts: with 3000 ms and a signal after 1200,
    // finish_connect has 1800 left.
    const long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int err;
#if defined(__linux__)
    // Linux bounds a blocking connect by the send time-out: one system call
    // where the non-blocking form needs five more. A bound of 0 would mean
    // none at all, so a time-out of 0 takes the non-blocking way.
    if (timeout_ms > 0) {
        // The socket must be blocking here: a non-blocking one would give EINPROGRESS at once,
        // which is read below as a time-out. Without the bound set, the connect could wait far
        // longer than asked, hence the early return.
        if (set_time_out(sock, SO_SNDTIMEO, timeout_ms) != 0) return -1;
        err = ::connect(sock, to, to_len) == 0 ? 0 : errno;
        // Ran out of its bound: the connect is still in progress.
        if (err == EINPROGRESS) err = ETIMEDOUT;
        // A signal ended the wait, not the connect: wait for the rest.
        if (err == EINTR) err = finish_connect(sock, deadline);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
#endif
    // On Linux only a time-out of 0 or less gets here; a connect that does not finish at once then
    // gets a single poll without waiting.
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    const bool was_blocking = (flags & O_NONBLOCK) == 0;
    if (was_blocking && fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    err = ::connect(sock, to, to_len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = finish_connect(sock, deadline);
    // Restored before errno is set, so this call cannot overwrite the connect's error.
    if (was_blocking) fcntl(sock, F_SETFL, flags);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int ZRT_WaitReady(int sock, bool for_write, int timeout_ms) {
    return ZRT_WaitEither(sock, !for_write, for_write, timeout_ms);  // any revents counts
}

int ZRT_Send(int sock, const void *buf, int len) {
    ssize_t n;
    do {
        // MSG_DONTWAIT applies to this call only, whatever the socket's mode. It may take fewer
        // than len bytes; the caller sends the rest.
        n = ::send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int ZRT_SendInMode(int sock, const void *buf, int len) {
    errno = 0;  // a zero result must not read as an old error
    // Unlike ZRT_Send, an interrupted call is not repeated but returned as a failure with EINTR.
    return static_cast<int>(::send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int ZRT_Recv(int sock, void *buf, int len) {
    ssize_t n;
    do {
        n = ::recv(sock, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int ZRT_SetRecvTimeOut(int sock, int timeout_ms) {
    return set_time_out(sock, SO_RCVTIMEO, timeout_ms);
}

int ZRT_RecvInMode(int sock, void *buf, int len) {
    return static_cast<int>(::recv(sock, buf, static_cast<size_t>(len), 0));
}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one another thread just opened.
int ZRT_CloseSocket(int sock) { return ::close(sock); }

int ZRT_StartConnect(int sock, const ZRT_SockAddr *addr) {
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto *to = reinterpret_cast<const sockaddr *>(addr->bytes);
    if (::connect(sock, to, static_cast<socklen_t>(ZRT_AddrLength(addr))) == 0) return 0;
    // A signal ends only the call: the connect goes on, as if under way.
    if (errno == EINPROGRESS || errno == EINTR) return 1;
    return -1;
}

// Ask only once the socket is writable: a connect still under way also reads as 0. Reading
// SO_ERROR clears it, so a second call no longer gives the error.
int ZRT_ConnectError(int sock) {
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
    return soerr;
}

long long ZRT_BytesAcked(int sock) {
#if defined(__linux__)
    // The kernel's tcp_info goes on past glibc's copy of it: tcpi_pacing_rate,
    // tcpi_max_pacing_rate, then tcpi_bytes_acked (Linux 4.1).
    static_assert(offsetof(tcp_info, tcpi_total_retrans) == 100, "tcp_info layout");
    // tcpi_total_retrans takes bytes 100 to 103, the two 8-byte rates start at 104 and 112, so the
    // count starts at 120.
    constexpr size_t kBytesAckedAt = 120;
    alignas(8) unsigned char info[256] = {};
    socklen_t len = sizeof info;
    // The kernel sets len to what it filled in; below 128 the field is absent, and the zeros in
    // info would pass for a real count.
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < kBytesAckedAt + 8)
        return -1;
    uint64_t acked = 0;
    std::memcpy(&acked, info + kBytesAckedAt, sizeof acked);
    return static_cast<long long>(acked);
#else
    (void)sock;
    return -1;
#endif
}

int ZRT_WaitEither(int sock, bool for_read, bool for_write, int timeout_ms) {
    const long long until = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        long long left = until - now_ms();
        if (left < 0) left = 0;
        // poll reports hang-ups and errors even when not asked for, so they end the wait in either
        // direction.
        pollfd p{sock, static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0)), 0};
        const int r = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

long long ZRT_NowMs() { return now_ms(); }

struct ZRT_Poller::State {
    int epfd = -1;
};

// Neither failure throws; both show in ok(). Check it first, since watch, forget and wait use
// state_ unchecked.
ZRT_Poller::ZRT_Poller() : state_(new (std::nothrow) State) {
    if (state_ != nullptr) state_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
}

ZRT_Poller::~ZRT_Poller() {
    if (state_ == nullptr) return;
    if (state_->epfd >= 0) ::close(state_->epfd);
    delete state_;
}

bool ZRT_Poller::ok() const { return state_ != nullptr && state_->epfd >= 0; }

int ZRT_Poller::watch(int sock, bool for_read, bool for_write, void *tag) {
    (void)for_read;
    (void)for_write;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = tag;
    // Adding comes first because a first watch then costs one call. For a socket already watched,
    // the change replaces its tag and reports it again if it is ready now.
    if (::epoll_ctl(state_->epfd, EPOLL_CTL_ADD, sock, &ev) == 0) return 0;
    return errno == EEXIST && ::epoll_ctl(state_->epfd, EPOLL_CTL_MOD, sock, &ev) == 0 ? 0 : -1;
}

void ZRT_Poller::forget(int sock) {
    // Ignored by the system for a removal, but old kernels insist on a non-null pointer.
    epoll_event ev{};
    ::epoll_ctl(state_->epfd, EPOLL_CTL_DEL, sock, &ev);
}

int ZRT_Poller::wait(void **tags, int max, int timeout_ms) {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    // Sockets beyond the batch are not lost: they stay on the kernel's ready list for the next
    // wait.
    if (max > kBatch) max = kBatch;
    const long long until = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        long long left = until - now_ms();
        if (left < 0) left = 0;
        const int n = ::epoll_wait(state_->epfd, events, max,
                                   static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (n < 0 && errno == EINTR) continue;
        // Skipped when n is 0 or -1, which leaves tags untouched.
        for (int i = 0; i < n; ++i) tags[i] = events[i].data.ptr;
        return n;
    }
}

