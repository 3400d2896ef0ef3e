// POSIX files of the runtime layer: the log outputs, the key log, and the
// files settings name, each opened without waiting and only as the kind of
// file it must be. The tool compiles this file in for serve's key log.

#include "zrt/zrt.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// One write per line; a partial write (a full disk, a signal) goes on with
// the rest, a failing one drops the line. True when all of it was written.
bool write_line(int fd, const char *line, size_t len) {
    const int saved = errno;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, line + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    errno = saved;
    return done == len;
}

int open_no_wait(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An open that cannot wait (a FIFO without a peer fails with ENXIO or
// would block) of a regular file only; -1 with errno set otherwise.
int open_regular(const char *path, int flags, mode_t mode) {
    const int fd = open_no_wait(path, flags, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

void set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void stamp_of(const struct stat &st, ZRT_FileStamp *stamp) {
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec);
    stamp->changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                     static_cast<uint64_t>(st.st_ctim.tv_nsec);
    stamp->device = static_cast<uint64_t>(st.st_dev);
    stamp->id = static_cast<uint64_t>(st.st_ino);
}

ZRT_ReadResult failed_with(int err) {
    errno = err;
    return ZRT_IsTransientError(err) ? ZRT_ReadResult::Transient : ZRT_ReadResult::Failed;
}

}  // namespace

void ZRT_DebugOutput(const char *line, size_t len) { write_line(STDERR_FILENO, line, len); }

ZRT_File ZRT_OpenAppend(const char *path) {
    // No link as the last component: a link planted in a shared folder
    // would make a privileged host append to a file of the link's choosing.
    const int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0) return ZRT_FILE_INVALID;
    set_blocking(fd);
    return static_cast<ZRT_File>(fd);
}

ZRT_File ZRT_OpenKeyLog(const char *path, std::string *why) {
    const int append = O_WRONLY | O_APPEND | O_NOFOLLOW;
    // Created here, it is the library's and 0600 from its first byte.
    int fd = open_no_wait(path, append | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return static_cast<ZRT_File>(fd);
    // A link, even a dangling one, is there already (EEXIST).
    if (errno == EEXIST) fd = open_no_wait(path, append, 0);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        if (err == ELOOP) *why = "is a symbolic link";
        else if (err == ENXIO && ::lstat(path, &st) == 0 && S_ISFIFO(st.st_mode))
            *why = "is a FIFO that no reader holds open";
        else if (err == ENXIO) *why = "is not a regular file or a FIFO";
        else *why = "cannot be opened for appending (system error " + std::to_string(err) + ")";
        errno = err;
        return ZRT_FILE_INVALID;
    }
    struct stat st;
    const char *refused = nullptr;
    char mode_text[80] = "";
    if (::fstat(fd, &st) != 0) {
        refused = "cannot be examined";
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        refused = "is not a regular file or a FIFO";
    } else if (st.st_uid != ::geteuid()) {
        refused = "belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
        // Never narrowed: who made it open to others may rely on that.
        std::snprintf(mode_text, sizeof mode_text,
                      "has mode %04o: open to others than its owner (0600 or narrower needed)",
                      static_cast<unsigned>(st.st_mode & 07777));
        refused = mode_text;
    }
    if (refused != nullptr) {
        ::close(fd);
        *why = refused;
        errno = EPERM;
        return ZRT_FILE_INVALID;
    }
    // A FIFO stays non-blocking: a reader that stops reading costs lines,
    // never a handshake.
    if (S_ISREG(st.st_mode)) set_blocking(fd);
    return static_cast<ZRT_File>(fd);
}

bool ZRT_IsRegularFile(const char *path) {
    const int saved = errno;
    const int fd = open_regular(path, O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    errno = saved;
    return fd >= 0;
}

bool ZRT_AppendLine(ZRT_File file, const char *line, size_t len) {
    return write_line(static_cast<int>(file), line, len);
}

void ZRT_CloseFile(ZRT_File file) {
    const int saved = errno;
    if (file != ZRT_FILE_INVALID) ::close(static_cast<int>(file));
    errno = saved;
}

bool ZRT_IsTransientError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EINTR ||
           err == EAGAIN || err == ENOBUFS;
}

uint64_t ZRT_FileClockNow() {
    timespec ts{};
#if defined(CLOCK_REALTIME_COARSE)
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);  // the clock inode times come from
#else
    clock_gettime(CLOCK_REALTIME, &ts);
#endif
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool ZRT_StatFile(const char *path, ZRT_FileStamp *stamp) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp_of(st, stamp);
    return true;
}

ZRT_ReadResult ZRT_ReadFile(const char *path, size_t max_bytes, std::string *out,
                            ZRT_FileStamp *stamp) {
    const int fd = open_no_wait(path, O_RDONLY, 0);
    if (fd < 0) return failed_with(errno);
    struct stat st;
    ZRT_ReadResult result = ZRT_ReadResult::Read;
    if (::fstat(fd, &st) != 0) {
        result = failed_with(errno);
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        result = ZRT_ReadResult::NotRegular;
    } else {
        stamp_of(st, stamp);
        out->clear();
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = failed_with(errno);
                break;
            }
            if (n == 0) break;
            if (out->size() + static_cast<size_t>(n) > max_bytes) {
                result = ZRT_ReadResult::TooLong;
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        }
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return result;
}
