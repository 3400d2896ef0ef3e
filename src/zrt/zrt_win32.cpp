// Windows implementation of the runtime layer: Winsock 2, TLS slots,
// critical sections.

#include "zrt/zrt.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

static_assert(sizeof(sockaddr_in) <= sizeof(ZRT_SockAddr), "address record too small");
// Sockets are carried as int, as the exports and OpenSSL's SSL_set_fd take
// them. On 64-bit Windows a SOCKET is pointer-sized, but its value is a
// kernel handle, which Windows keeps within 32 bits.
static_assert(sizeof(SOCKET) >= sizeof(int), "a SOCKET holds an int");

namespace {

SOCKET to_socket(int sock) { return static_cast<SOCKET>(static_cast<unsigned int>(sock)); }

// Winsock cannot read back a socket's blocking mode, and has no per-call
// MSG_DONTWAIT; the runtime remembers which sockets it made non-blocking.
std::mutex &mode_lock() {
    static std::mutex m;
    return m;
}
std::set<int> &nonblocking_sockets() {
    static std::set<int> s;
    return s;
}

bool is_nonblocking(int sock) {
    std::lock_guard<std::mutex> guard(mode_lock());
    return nonblocking_sockets().count(sock) != 0;
}

// False when a non-blocking socket cannot be remembered (no memory for the
// set's node); forgetting one always works.
bool remember_mode(int sock, bool nonblocking) {
    std::lock_guard<std::mutex> guard(mode_lock());
    if (!nonblocking) {
        nonblocking_sockets().erase(sock);
        return true;
    }
    try {
        nonblocking_sockets().insert(sock);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

int set_fionbio(int sock, bool on) {
    u_long arg = on ? 1 : 0;
    return ioctlsocket(to_socket(sock), FIONBIO, &arg) == 0 ? 0 : -1;
}

// Runs one socket call in non-blocking mode and puts a blocking socket back.
template <typename Op>
int without_blocking(int sock, Op op) {
    const bool was_blocking = !is_nonblocking(sock);
    if (was_blocking && set_fionbio(sock, true) != 0) return -1;
    int n = op();
    if (was_blocking) {
        const DWORD err = GetLastError();
        set_fionbio(sock, false);
        SetLastError(err);
    }
    return n;
}

}  // namespace

bool ZRT_IsWouldBlock(int err) { return err == WSAEWOULDBLOCK; }

int ZRT_InitEx() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

int ZRT_FiniEx() { return WSACleanup() == 0 ? 0 : -1; }

uint32_t ZRT_ThreadTls_Create() {
    DWORD slot = TlsAlloc();
    return slot == TLS_OUT_OF_INDEXES ? ZRT_TLS_INVALID : static_cast<uint32_t>(slot);
}

namespace {

// The owned slots and their cleanups; a free entry holds ZRT_TLS_INVALID.
// Read at every thread detach without a lock: an entry whose cleanup is not
// there yet (or any more) is passed over.
struct OwnedSlot {
    std::atomic<uint32_t> slot{ZRT_TLS_INVALID};
    std::atomic<void (*)(void *)> cleanup{nullptr};
};
OwnedSlot owned_slots[ZRT_MAX_OWNED_SLOTS];

}  // namespace

uint32_t ZRT_ThreadTls_CreateOwned(void (*cleanup)(void *)) {
    const uint32_t slot = ZRT_ThreadTls_Create();
    if (slot == ZRT_TLS_INVALID) return slot;
    for (OwnedSlot &o : owned_slots) {
        uint32_t free_entry = ZRT_TLS_INVALID;
        if (o.slot.compare_exchange_strong(free_entry, slot)) {
            o.cleanup.store(cleanup);
            return slot;
        }
    }
    TlsFree(slot);
    return ZRT_TLS_INVALID;
}

void ZRT_ThreadEnded() {
    const DWORD err = GetLastError();
    for (OwnedSlot &o : owned_slots) {
        const uint32_t slot = o.slot.load();
        void (*cleanup)(void *) = o.cleanup.load();
        if (slot == ZRT_TLS_INVALID || cleanup == nullptr) continue;
        void *value = TlsGetValue(slot);
        if (value == nullptr) continue;
        TlsSetValue(slot, nullptr);
        cleanup(value);
    }
    SetLastError(err);
}

int ZRT_ThreadTls_Destroy(uint32_t slot) {
    for (OwnedSlot &o : owned_slots) {
        if (o.slot.load() != slot) continue;
        o.cleanup.store(nullptr);
        o.slot.store(ZRT_TLS_INVALID);
    }
    return TlsFree(slot) ? 0 : -1;
}

// TlsGetValue clears the thread's last error on success; callers read the
// last error after storing or reading a detail error, so it is kept.
int ZRT_ThreadTls_SetValue(uint32_t slot, void *value) {
    const DWORD err = GetLastError();
    const BOOL ok = TlsSetValue(slot, value);
    SetLastError(err);
    return ok ? 0 : -1;
}

void *ZRT_ThreadTls_GetValue(uint32_t slot) {
    const DWORD err = GetLastError();
    void *v = TlsGetValue(slot);
    SetLastError(err);
    return v;
}

// Winsock errors are the thread's last error too, so one call serves both.
int ZRT_GetSystemLastError() { return static_cast<int>(GetLastError()); }

// Runs at the start, before the library knows whether it has memory: an
// unset variable takes nothing from the heap, nor does a value whose text
// fits the string's own room (a level such as "error"). Values above 1023
// characters take a buffer of their own, read once more at most.
bool ZRT_GetEnv(const char *name, std::string *out) {
    wchar_t wname[128];
    const int nlen = MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, 128);
    if (nlen <= 0) return false;
    wchar_t room[1024];
    const wchar_t *value = room;
    std::wstring bigger;
    DWORD n = GetEnvironmentVariableW(wname, room, 1024);
    if (n >= 1024) {  // too small: n is the size needed, with the NUL
        bigger.resize(n);
        n = GetEnvironmentVariableW(wname, &bigger[0], static_cast<DWORD>(bigger.size()));
        if (n >= bigger.size()) return false;  // it grew in between
        value = bigger.data();
    }
    if (n == 0) return false;
    const int len = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return false;
    out->resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), &(*out)[0], len, nullptr, nullptr);
    return true;
}

bool ZRT_IsEnvSet(const char *name) {
    wchar_t wname[128];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, 128) <= 0) return false;
    // With no room the size needed comes back: 1 (the NUL) for an empty value.
    SetLastError(ERROR_SUCCESS);
    return GetEnvironmentVariableW(wname, nullptr, 0) > 0 ||
           GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

int ZRT_GetPid() { return _getpid(); }

ZRT_SystemErrorKeeper::ZRT_SystemErrorKeeper() : errno_(errno), last_error_(GetLastError()) {}
ZRT_SystemErrorKeeper::~ZRT_SystemErrorKeeper() {
    SetLastError(static_cast<DWORD>(last_error_));
    errno = errno_;
}

void ZRT_DebugOutput(const char *line, size_t /*len*/) {
    const DWORD saved = GetLastError();
    OutputDebugStringA(line);
    SetLastError(saved);
}

namespace {

// A char* path, with its NUL: UTF-8 when it is valid UTF-8, else in the
// ANSI code page, which is what GetOpenFileNameA, VB6 and .NET's
// CharSet.Ansi hand over (OpenSSL opens such a path with fopen, the same way).
bool wide_path(const char *path, std::wstring *out) {
    UINT code_page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    int wlen = MultiByteToWideChar(code_page, flags, path, -1, nullptr, 0);
    if (wlen <= 0) {
        code_page = CP_ACP;
        flags = 0;
        wlen = MultiByteToWideChar(code_page, flags, path, -1, nullptr, 0);
    }
    if (wlen <= 0) return false;
    out->assign(static_cast<size_t>(wlen), L'\0');
    MultiByteToWideChar(code_page, flags, path, -1, &(*out)[0], wlen);
    return true;
}

// A file on disk that is neither a directory nor a reparse point (a link
// opened as itself).
bool is_plain_disk_file(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

ZRT_File ZRT_OpenAppend(const char *path) {
    std::wstring wpath;
    if (!wide_path(path, &wpath)) return ZRT_FILE_INVALID;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: each WriteFile goes to the
    // end of the file in one step, whoever else appends. A link is opened as
    // itself, and refused below, never followed.
    HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return ZRT_FILE_INVALID;
    if (!is_plain_disk_file(h)) {
        CloseHandle(h);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return ZRT_FILE_INVALID;
    }
    SetLastError(0);  // OPEN_ALWAYS reports an existing file as an error
    return reinterpret_cast<ZRT_File>(h);
}

ZRT_File ZRT_OpenKeyLog(const char *path, std::string *why) {
    std::wstring wpath;
    if (!wide_path(path, &wpath)) {
        *why = "is not a UTF-8 path";
        SetLastError(ERROR_INVALID_NAME);
        return ZRT_FILE_INVALID;
    }
    // A link is opened as itself and refused, never followed; a named pipe
    // without a server fails at once instead of waiting.
    HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        *why = "cannot be opened for appending (system error " + std::to_string(err) + ")";
        SetLastError(err);
        return ZRT_FILE_INVALID;
    }
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info;
    const char *refused = nullptr;
    if (type == FILE_TYPE_DISK) {
        if (!GetFileInformationByHandle(h, &info)) refused = "cannot be examined";
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            refused = "is a symbolic link or another reparse point";
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            refused = "is not a regular file or a pipe";
    } else if (type != FILE_TYPE_PIPE) {
        refused = "is not a regular file or a pipe";
    }
    if (refused != nullptr) {
        CloseHandle(h);
        *why = refused;
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return ZRT_FILE_INVALID;
    }
    SetLastError(0);  // OPEN_ALWAYS reports an existing file as an error
    return reinterpret_cast<ZRT_File>(h);
}

bool ZRT_IsRegularFile(const char *path) {
    const DWORD saved = GetLastError();
    std::wstring wpath;
    bool regular = false;
    if (wide_path(path, &wpath)) {
        HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            regular = GetFileType(h) == FILE_TYPE_DISK;
            CloseHandle(h);
        }
    }
    SetLastError(saved);
    return regular;
}

bool ZRT_AppendLine(ZRT_File file, const char *line, size_t len) {
    const DWORD saved = GetLastError();
    DWORD written = 0;
    const BOOL ok =
        WriteFile(reinterpret_cast<HANDLE>(file), line, static_cast<DWORD>(len), &written, nullptr);
    SetLastError(saved);
    return ok && written == len;
}

void ZRT_CloseFile(ZRT_File file) {
    const DWORD saved = GetLastError();
    if (file != ZRT_FILE_INVALID) CloseHandle(reinterpret_cast<HANDLE>(file));
    SetLastError(saved);
}

namespace {

bool to_wide(const char *path, std::wstring *out) {
    if (!wide_path(path, out)) return false;
    out->pop_back();  // the NUL
    return true;
}

bool to_utf8(const wchar_t *wide, std::string *out) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &(*out)[0], n, nullptr, nullptr);
    out->pop_back();
    return true;
}

}  // namespace

bool ZRT_ForEachFileIn(const char *dir, void (*visit)(const char *path, const char *name, void *arg),
                       void *arg) {
    std::wstring wdir;
    if (!to_wide(dir, &wdir) || wdir.empty()) return false;
    if (wdir.back() != L'\\' && wdir.back() != L'/') wdir += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW((wdir + L'*').c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string path, name;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (!to_utf8(found.cFileName, &name) || !to_utf8((wdir + found.cFileName).c_str(), &path))
            continue;
        visit(path.c_str(), name.c_str(), arg);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

bool ZRT_HasSyslog() { return false; }
void ZRT_Syslog(bool, const char *, size_t) {}

uint32_t ZRT_Htonl(uint32_t v) { return htonl(v); }
uint32_t ZRT_Ntohl(uint32_t v) { return ntohl(v); }

int ZRT_CreateSocket(int af, int type, int protocol) {
    SOCKET s = WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    if (s > static_cast<SOCKET>(INT_MAX)) {  // not a handle value: never seen
        closesocket(s);
        WSASetLastError(WSAEMFILE);
        return -1;
    }
    const int sock = static_cast<int>(s);
    remember_mode(sock, false);  // a new socket blocks; the number may be reused
    return sock;
}

int ZRT_CreateTcpSocket(const ZRT_SockAddr *addr) {
    return ZRT_CreateSocket(ZRT_AddrFamily(addr), SOCK_STREAM, IPPROTO_TCP);
}

int ZRT_SetBuffSize(int sock, int send_size, int recv_size) {
    int a = setsockopt(to_socket(sock), SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char *>(&send_size), sizeof send_size);
    int b = setsockopt(to_socket(sock), SOL_SOCKET, SO_RCVBUF,
                       reinterpret_cast<const char *>(&recv_size), sizeof recv_size);
    return (a == 0 && b == 0) ? 0 : -1;
}

int ZRT_SetNoDelay(int sock, int on) {
    BOOL v = on ? TRUE : FALSE;
    return setsockopt(to_socket(sock), IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char *>(&v), sizeof v) == 0
               ? 0
               : -1;
}

int ZRT_LingerOn(int sock, int seconds) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = static_cast<u_short>(seconds);
    return setsockopt(to_socket(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l),
                      sizeof l) == 0
               ? 0
               : -1;
}

int ZRT_SetNonBlock(int sock, int on) {
    if (set_fionbio(sock, on != 0) != 0) return -1;
    if (!remember_mode(sock, on != 0)) {
        set_fionbio(sock, false);  // a mode the runtime does not know is not kept
        return -1;
    }
    return 0;
}

namespace {

// Sets the socket's SO_SNDTIMEO or SO_RCVTIMEO: Winsock takes milliseconds
// as a DWORD, 0 meaning no limit. 0 or -1.
int set_time_out(int sock, int option, int timeout_ms) {
    const DWORD ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
    return setsockopt(to_socket(sock), SOL_SOCKET, option, reinterpret_cast<const char *>(&ms),
                      sizeof ms) == 0
               ? 0
               : -1;
}

}  // namespace

int ZRT_SetSendRecvTimeOut(int sock, int timeout_ms) {
    const int a = set_time_out(sock, SO_SNDTIMEO, timeout_ms);
    const int b = set_time_out(sock, SO_RCVTIMEO, timeout_ms);
    return (a == 0 && b == 0) ? 0 : -1;
}


int ZRT_ConnectWithTimeOut(int sock, const ZRT_SockAddr *addr, int timeout_ms) {
    if (addr == nullptr) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    const bool was_blocking = !is_nonblocking(sock);
    if (was_blocking && set_fionbio(sock, true) != 0) return -1;

    const SOCKET s = to_socket(sock);
    int rc = ::connect(s, reinterpret_cast<const sockaddr *>(addr->bytes), ZRT_AddrLength(addr));
    int err = rc == 0 ? 0 : WSAGetLastError();
    if (rc != 0 && err == WSAEWOULDBLOCK) {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            const ULONGLONG left = deadline > now ? deadline - now : 0;
            fd_set wr, ex;
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(s, &wr);
            FD_SET(s, &ex);  // a refused connect shows up here on Windows
            timeval tv;
            tv.tv_sec = static_cast<long>(left / 1000);
            tv.tv_usec = static_cast<long>((left % 1000) * 1000);
            int pr = ::select(0, nullptr, &wr, &ex, &tv);
            if (pr < 0 && WSAGetLastError() == WSAEINTR) continue;
            if (pr < 0) {
                err = WSAGetLastError();
                break;
            }
            if (pr == 0) {
                err = WSAETIMEDOUT;
                break;
            }
            // Winsock marks a connect that succeeded writable only and one
            // that failed in the exception set: only a failure needs the
            // socket's error.
            if (!FD_ISSET(s, &ex)) {
                err = 0;
                break;
            }
            int soerr = 0;
            int sl = sizeof soerr;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &sl) != 0)
                soerr = WSAGetLastError();
            err = soerr != 0 ? soerr : WSAECONNREFUSED;
            break;
        }
    }
    if (was_blocking) set_fionbio(sock, false);
    if (err != 0) {
        WSASetLastError(err);
        return -1;
    }
    return 0;
}

int ZRT_WaitReady(int sock, bool for_write, int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(to_socket(sock), &set);
    timeval t{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    const int rc = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &t);
    return rc < 0 ? -1 : rc;
}

int ZRT_Send(int sock, const void *buf, int len) {
    return without_blocking(sock, [&] {
        int n = ::send(to_socket(sock), static_cast<const char *>(buf), len, 0);
        return n == SOCKET_ERROR ? -1 : n;
    });
}

int ZRT_SendInMode(int sock, const void *buf, int len) {
    int n = ::send(to_socket(sock), static_cast<const char *>(buf), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int ZRT_Recv(int sock, void *buf, int len) {
    return without_blocking(sock, [&] {
        int n = ::recv(to_socket(sock), static_cast<char *>(buf), len, 0);
        return n == SOCKET_ERROR ? -1 : n;
    });
}

int ZRT_SetRecvTimeOut(int sock, int timeout_ms) {
    return set_time_out(sock, SO_RCVTIMEO, timeout_ms);
}

int ZRT_RecvInMode(int sock, void *buf, int len) {
    int n = ::recv(to_socket(sock), static_cast<char *>(buf), len, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int ZRT_StartConnect(int sock, const ZRT_SockAddr *addr) {
    if (addr == nullptr) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    if (::connect(to_socket(sock), reinterpret_cast<const sockaddr *>(addr->bytes),
                  ZRT_AddrLength(addr)) == 0)
        return 0;
    const int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR ? 1 : -1;
}

int ZRT_ConnectError(int sock) {
    int soerr = 0;
    int sl = sizeof soerr;
    if (getsockopt(to_socket(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &sl) != 0)
        return WSAGetLastError();
    return soerr;
}

namespace {

// SIO_TCP_INFO's version 0 record (Windows 10 1703 on), as documented;
// the headers declare it only for newer targets than the DLL's.
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs, MinRttUs, BytesInFlight, Cwnd, SndWnd, RcvWnd, RcvBuf;
    ULONG64 BytesOut, BytesIn;
    ULONG BytesReordered, BytesRetrans, FastRetrans, DupAcksIn, TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);

}  // namespace

long long ZRT_BytesAcked(int sock) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD got = 0;
    if (WSAIoctl(to_socket(sock), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0 ||
        got < sizeof info)
        return -1;
    // What went out less what is still in flight: what the peer took.
    return static_cast<long long>(info.BytesOut) - static_cast<long long>(info.BytesInFlight);
}

int ZRT_WaitEither(int sock, bool for_read, bool for_write, int timeout_ms) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = until > now ? until - now : 0;
        WSAPOLLFD p{};
        p.fd = to_socket(sock);
        p.events = static_cast<SHORT>((for_read ? POLLRDNORM : 0) | (for_write ? POLLWRNORM : 0));
        const int r = WSAPoll(&p, 1, static_cast<INT>(left > INT_MAX ? INT_MAX : left));
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        return r == SOCKET_ERROR ? -1 : r;
    }
}

long long ZRT_NowMs() { return static_cast<long long>(GetTickCount64()); }

struct ZRT_Poller::State {
    std::vector<WSAPOLLFD> fds;
    std::vector<void *> tags;
};

ZRT_Poller::ZRT_Poller() : state_(new (std::nothrow) State) {}

ZRT_Poller::~ZRT_Poller() { delete state_; }

bool ZRT_Poller::ok() const { return state_ != nullptr; }

int ZRT_Poller::watch(int sock, bool for_read, bool for_write, void *tag) {
    const SHORT events = static_cast<SHORT>((for_read ? POLLRDNORM : 0) | (for_write ? POLLWRNORM : 0));
    for (size_t i = 0; i < state_->fds.size(); ++i) {
        if (state_->fds[i].fd != to_socket(sock)) continue;
        state_->fds[i].events = events;
        state_->tags[i] = tag;
        return 0;
    }
    try {
        WSAPOLLFD p{};
        p.fd = to_socket(sock);
        p.events = events;
        state_->fds.push_back(p);
        state_->tags.push_back(tag);
    } catch (...) {
        if (state_->fds.size() > state_->tags.size()) state_->fds.pop_back();
        return -1;
    }
    return 0;
}

void ZRT_Poller::forget(int sock) {
    for (size_t i = 0; i < state_->fds.size(); ++i) {
        if (state_->fds[i].fd != to_socket(sock)) continue;
        state_->fds[i] = state_->fds.back();
        state_->tags[i] = state_->tags.back();
        state_->fds.pop_back();
        state_->tags.pop_back();
        return;
    }
}

int ZRT_Poller::wait(void **tags, int max, int timeout_ms) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = until > now ? until - now : 0;
        const INT ms = static_cast<INT>(left > INT_MAX ? INT_MAX : left);
        if (state_->fds.empty()) {
            Sleep(static_cast<DWORD>(ms));
            return 0;
        }
        const int r = WSAPoll(state_->fds.data(), static_cast<ULONG>(state_->fds.size()), ms);
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
        if (r == SOCKET_ERROR) return -1;
        int n = 0;
        for (size_t i = 0; i < state_->fds.size() && n < max; ++i)
            if (state_->fds[i].revents != 0) tags[n++] = state_->tags[i];
        return n;
    }
}

int ZRT_CloseSocket(int sock) {
    remember_mode(sock, false);
    return closesocket(to_socket(sock)) == 0 ? 0 : -1;
}

namespace {

uint64_t file_time(const FILETIME &t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

HANDLE open_for(const char *path, DWORD access) {
    std::wstring wide;
    if (!to_wide(path, &wide)) return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool stamp_of(HANDLE h, ZRT_FileStamp *stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp->modified = file_time(info.ftLastWriteTime);
    stamp->changed = file_time(info.ftCreationTime);
    stamp->device = info.dwVolumeSerialNumber;
    stamp->id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

bool ZRT_StatFile(const char *path, ZRT_FileStamp *stamp) {
    // Opened for its attributes only: no read access, no lock on the file.
    HANDLE h = open_for(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = stamp_of(h, stamp);
    CloseHandle(h);
    return ok;
}

ZRT_ReadResult ZRT_ReadFile(const char *path, size_t max_bytes, std::string *out,
                            ZRT_FileStamp *stamp) {
    HANDLE h = open_for(path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return ZRT_IsTransientError(static_cast<int>(err)) ? ZRT_ReadResult::Transient
                                                           : ZRT_ReadResult::Failed;
    }
    ZRT_ReadResult result = ZRT_ReadResult::Read;
    // A pipe's reads would wait for its writer; a device is no file.
    if (GetFileType(h) != FILE_TYPE_DISK || !stamp_of(h, stamp)) {
        result = ZRT_ReadResult::NotRegular;
        SetLastError(ERROR_CANT_ACCESS_FILE);
    } else {
        out->clear();
        char buf[16384];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
                const DWORD err = GetLastError();
                result = ZRT_IsTransientError(static_cast<int>(err)) ? ZRT_ReadResult::Transient
                                                                     : ZRT_ReadResult::Failed;
                break;
            }
            if (n == 0) break;
            if (out->size() + n > max_bytes) {
                result = ZRT_ReadResult::TooLong;
                break;
            }
            out->append(buf, n);
        }
    }
    const DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return result;
}

bool ZRT_IsTransientError(int err) {
    switch (static_cast<DWORD>(err)) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_SHARING_VIOLATION:  // an editor holds it a moment
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_DEVICE:
    case ERROR_OPERATION_ABORTED:
        return true;
    default:
        return false;
    }
}

uint64_t ZRT_FileClockNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);  // the clock NTFS stamps writes with
    return file_time(now);
}
