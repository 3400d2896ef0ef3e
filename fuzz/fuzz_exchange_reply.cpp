// The reply path of ssl_tcp_send_msg: a loopback server thread reads each
// request and answers with the fuzzer's bytes, then closes its side. Built
// with FUZZ_OVER_TLS (fuzz_exchange_reply_tls) the server speaks TLS, with a
// certificate made at start-up, and the exchange runs over it.
// Input: [flags][room low][room high] reply bytes...
//   flags bit 0: no key; bit 1: AES request body.
// The reply room is a heap block of exactly that size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"

#ifdef FUZZ_OVER_TLS
#include <sys/time.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
constexpr bool kOverTls = true;
#else
constexpr bool kOverTls = false;
#endif

namespace {

#ifdef FUZZ_OVER_TLS
SSL_CTX *server_ctx = nullptr;

// A self-signed P-256 certificate and its key for the server.
void make_server_ctx() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    FUZZ_CHECK(key != nullptr);
    X509 *cert = X509_new();
    FUZZ_CHECK(cert != nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("fuzz device"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    FUZZ_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
    server_ctx = SSL_CTX_new(TLS_server_method());
    FUZZ_CHECK(server_ctx != nullptr);
    FUZZ_CHECK(SSL_CTX_use_certificate(server_ctx, cert) == 1);
    FUZZ_CHECK(SSL_CTX_use_PrivateKey(server_ctx, key) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
}
#endif

// One accepted connection, plain or TLS.
struct Conn {
    int fd;
#ifdef FUZZ_OVER_TLS
    SSL *ssl = nullptr;
#endif
    // The TLS handshake with a bounded wait; true for a plain connection.
    bool start() {
#ifdef FUZZ_OVER_TLS
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl = SSL_new(server_ctx);
        return ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
#else
        return true;
#endif
    }
    ssize_t read(unsigned char *buf, size_t n) {
#ifdef FUZZ_OVER_TLS
        return SSL_read(ssl, buf, static_cast<int>(n));
#else
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        return recv(fd, buf, n, 0);
#endif
    }
    ssize_t write(const unsigned char *buf, size_t n) {
#ifdef FUZZ_OVER_TLS
        return SSL_write(ssl, buf, static_cast<int>(n));
#else
        return send(fd, buf, n, MSG_NOSIGNAL);
#endif
    }
    void end_writing() {
#ifdef FUZZ_OVER_TLS
        if (ssl != nullptr) SSL_shutdown(ssl);
#endif
        shutdown(fd, SHUT_WR);
    }
    ~Conn() {
#ifdef FUZZ_OVER_TLS
        SSL_free(ssl);
#endif
        close(fd);
    }
};

int listen_fd = -1;
int port = 0;
std::mutex reply_lock;
std::vector<unsigned char> reply;

// Reads until n bytes came, the peer closed, or 2 s passed without data.
bool read_exactly(Conn &c, unsigned char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = c.read(buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void serve_one(int fd) {
    Conn c{fd};
    // The whole request first, so that the answer is not lost to a reset.
    unsigned char head[32];
    if (c.start() && read_exactly(c, head, sizeof head)) {
        const uint32_t len = (uint32_t(head[24]) << 24) | (uint32_t(head[25]) << 16) |
                             (uint32_t(head[26]) << 8) | head[27];
        std::vector<unsigned char> rest(size_t(len) + 32);
        if (len <= 1048576 && read_exactly(c, rest.data(), rest.size())) {
            std::vector<unsigned char> answer;
            {
                std::lock_guard<std::mutex> g(reply_lock);
                answer = reply;
            }
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t r = c.write(answer.data() + sent, answer.size() - sent);
                if (r <= 0) break;
                sent += static_cast<size_t>(r);
            }
        }
    }
    c.end_writing();
    unsigned char sink[4096];
    for (int i = 0; i < 64; ++i) {  // until the client closes; bounded
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
}

void server_loop() {
    // libFuzzer's time-out alarm belongs to the fuzzing thread (its handler
    // ignores the others); here it would only cut the server's handshake.
    // The server's TLS writes go through write(2): a client that reset the
    // connection would raise SIGPIPE in this thread and end the run. The
    // fuzzing thread keeps both, so a SIGPIPE the library raised still does.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
        const int fd = accept(listen_fd, nullptr, nullptr);
        if (fd >= 0) serve_one(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
#ifdef FUZZ_OVER_TLS
    make_server_ctx();
#endif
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

    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, key, kOverTls,
                                   (flags & 2) && key ? SSL_BODY_AES : SSL_BODY_PLAIN, 200);
    const int known[] = {SSL_TCP_OK,         SSL_TCP_ERR_PARAM,  SSL_TCP_ERR_CONNECT,
                         SSL_TCP_ERR_SEND,   SSL_TCP_ERR_CLOSED, SSL_TCP_ERR_NOMEM,
                         SSL_TCP_ERR_TIMEOUT, SSL_TCP_ERR_ENCODE, SSL_TCP_ERR_DECODE,
                         SSL_TCP_ERR_HEAD,   SSL_TCP_ERR_ROOM};
    bool is_known = false;
    for (int k : known) is_known = is_known || r == k;
    FUZZ_CHECK(is_known);
    // A signal (libFuzzer's own alarm) never ends a wait of the exchange; the
    // handshake can only run out of its bound (the time-out, for all of it)
    // when the fuzzing machine is loaded.
    int detail = 0, ssl_error = 0, system_error = 0;
    ssl_get_detail_error(&detail, &ssl_error, &system_error);
    const bool cut_by_alarm =
        kOverTls && detail == SSL_DETAIL_HANDSHAKE && system_error == ETIMEDOUT;
    FUZZ_CHECK(r != SSL_TCP_ERR_CONNECT || cut_by_alarm);
    FUZZ_CHECK(r != SSL_TCP_ERR_PARAM && r != SSL_TCP_ERR_ENCODE);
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
        if (n < 32 && !cut_by_alarm) FUZZ_CHECK(r == SSL_TCP_ERR_CLOSED);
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
