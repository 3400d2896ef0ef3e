// The reply path of ssl_tcp_send_msg: a loopback server thread reads each
// request and answers with the fuzzer's bytes, then closes its side.
// Input: [flags][room low][room high] reply bytes...
//   flags bit 0: no key; bit 1: AES request body.
// The reply room is a heap block of exactly that size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"

namespace {

int listen_fd = -1;
int port = 0;
std::mutex reply_lock;
std::vector<unsigned char> reply;

// Reads until n bytes came, the peer closed, or 2 s passed without data.
bool read_exactly(int fd, unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        const ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void serve_one(int fd) {
    // The whole request first, so that the answer is not lost to a reset.
    unsigned char head[32];
    if (read_exactly(fd, head, sizeof head)) {
        const uint32_t len = (uint32_t(head[24]) << 24) | (uint32_t(head[25]) << 16) |
                             (uint32_t(head[26]) << 8) | head[27];
        std::vector<unsigned char> rest(size_t(len) + 32);
        if (len <= 1048576 && read_exactly(fd, rest.data(), rest.size())) {
            std::vector<unsigned char> answer;
            {
                std::lock_guard<std::mutex> g(reply_lock);
                answer = reply;
            }
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t r =
                    send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (r <= 0) break;
                sent += static_cast<size_t>(r);
            }
        }
    }
    shutdown(fd, SHUT_WR);
    unsigned char sink[4096];
    for (int i = 0; i < 64; ++i) {  // until the client closes; bounded
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    close(fd);
}

void server_loop() {
    for (;;) {
        const int fd = accept(listen_fd, nullptr, nullptr);
        if (fd >= 0) serve_one(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t al = sizeof a;
    FUZZ_CHECK(bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    FUZZ_CHECK(listen(listen_fd, 16) == 0);
    FUZZ_CHECK(getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &al) == 0);
    port = ntohs(a.sin_port);
    std::thread(server_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000) return 0;
    const uint8_t flags = data[0];
    const size_t room = data[1] | (size_t(data[2]) << 8);
    {
        std::lock_guard<std::mutex> g(reply_lock);
        reply.assign(data + 3, data + size);
    }
    const char *key = (flags & 1) ? nullptr : kFuzzKey;
    unsigned char body[] = "fuzz request";
    ssl_msg req{7, body, sizeof body - 1, 0};
    auto *buf = new unsigned char[room ? room : 1];
    std::memset(buf, 0xA5, room);
    ssl_msg rsp{0x11111111u, buf, static_cast<int32_t>(room), 0x22222222u};

    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, key, false,
                                   (flags & 2) && key ? SSL_BODY_AES : SSL_BODY_PLAIN, 200);
    const int known[] = {SSL_TCP_OK,         SSL_TCP_ERR_PARAM,  SSL_TCP_ERR_CONNECT,
                         SSL_TCP_ERR_SEND,   SSL_TCP_ERR_CLOSED, SSL_TCP_ERR_NOMEM,
                         SSL_TCP_ERR_TIMEOUT, SSL_TCP_ERR_ENCODE, SSL_TCP_ERR_DECODE,
                         SSL_TCP_ERR_HEAD,   SSL_TCP_ERR_ROOM};
    bool is_known = false;
    for (int k : known) is_known = is_known || r == k;
    FUZZ_CHECK(is_known);
    FUZZ_CHECK(r != SSL_TCP_ERR_CONNECT && r != SSL_TCP_ERR_PARAM && r != SSL_TCP_ERR_ENCODE);
    FUZZ_CHECK(rsp.buf == buf && rsp.cmd == 0x11111111u);
    const unsigned char *p = data + 3;
    const size_t n = size - 3;
    auto word = [&](int i) {
        const unsigned char *w = p + 4 * i;
        return (uint32_t(w[0]) << 24) | (uint32_t(w[1]) << 16) | (uint32_t(w[2]) << 8) | w[3];
    };
    if (r != SSL_TCP_OK) {
        FUZZ_CHECK(rsp.extra == 0x22222222u && rsp.buf_len == static_cast<int32_t>(room));
        for (size_t i = 0; i < room; ++i) FUZZ_CHECK(buf[i] == 0xA5);
        if (n < 32) FUZZ_CHECK(r == SSL_TCP_ERR_CLOSED);
    } else {
        FUZZ_CHECK(n >= 64);
        const uint32_t len = word(6);
        FUZZ_CHECK(word(0) == 0x9EBAACE9u && len > 0 && len <= 1048576u);
        FUZZ_CHECK(uint64_t(len) + 64 <= n);
        FUZZ_CHECK(rsp.extra == word(7));
        FUZZ_CHECK(rsp.buf_len > 0 && size_t(rsp.buf_len) <= room);
        if (word(5) != 0xFFFFFFFFu) {
            FUZZ_CHECK(uint32_t(rsp.buf_len) == len);
            FUZZ_CHECK(std::memcmp(buf, p + 32, len) == 0);
        }
    }
    delete[] buf;
    return 0;
}
