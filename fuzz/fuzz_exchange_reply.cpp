// The reply path of ssl_tcp_send_msg: a loopback server thread reads each
// request and answers with the fuzzer's bytes, then closes its side. Built
// with FUZZ_OVER_TLS (fuzz_exchange_reply_tls) the exchange object runs on
// the exchanges' own client context over a memory BIO pair, against a TLS
// server in the same thread (a certificate made at start-up) that has sent
// the fuzzer's bytes in records and its close before the client reads:
// no socket, no thread, and each handshake resumes the session the last
// exchange kept, so that the input, not the handshake, takes the time.
// Input: [flags][room low][room high] reply bytes...
//   flags bit 0: no key; bit 1: AES request body; over TLS, bits 2 and 3
//   both set: TLS 1.3 (else 1.2), bits 4-7: the size of the server's records (16 << n bytes,
//   n 0-10).
// The reply room is a heap block of exactly that size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"

#ifdef FUZZ_OVER_TLS
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "msg/request_encoder.h"
#include "tls/tls_connection.h"
#include "transport/exchange_connection.h"
#include "transport/tls_policy.h"
#include "transport/tls_session_cache.h"
constexpr bool kOverTls = true;
#else
constexpr bool kOverTls = false;
#endif

namespace {

#ifdef FUZZ_OVER_TLS
SSL_CTX *server_ctx = nullptr;

// OpenSSL's own allocations (hundreds a resumed handshake) from free lists
// of power-of-two blocks instead of the sanitizer's allocator, which took
// most of the time of an input: the target is the library's reply path,
// whose own heap (new, malloc) stays checked. Blocks are never returned.
namespace pool {
constexpr int kClasses = 21;  // 32 B .. 32 MiB; larger ones come from malloc
struct alignas(16) Header {
    size_t size_class;  // kClasses: from malloc, size below
    size_t size;
};
struct Free {
    Free *next;
};
// Taken by one thread at a time (the fuzzing thread, in practice).
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
SpinLock lock;
Free *free_lists[kClasses] = {};

int class_of(size_t n) {
    if (n <= 32) return 0;
    const int c = 64 - __builtin_clzll(static_cast<unsigned long long>(n - 1)) - 5;
    return c < kClasses ? c : kClasses;
}
void *take(size_t n, const char *, int) {
    const int c = class_of(n);
    Header *h = nullptr;
    if (c < kClasses) {
        std::lock_guard<SpinLock> g(lock);
        if (free_lists[c] != nullptr) {
            h = reinterpret_cast<Header *>(free_lists[c]) - 1;
            free_lists[c] = free_lists[c]->next;
        }
    }
    if (h == nullptr) {
        const size_t room = c < kClasses ? size_t{32} << c : n;
        h = static_cast<Header *>(std::malloc(sizeof(Header) + room));
        if (h == nullptr) return nullptr;
    }
    h->size_class = static_cast<size_t>(c);
    h->size = n;
    return h + 1;
}
void give(void *p, const char *, int) {
    if (p == nullptr) return;
    Header *h = static_cast<Header *>(p) - 1;
    if (h->size_class >= kClasses) {
        std::free(h);
        return;
    }
    std::lock_guard<SpinLock> g(lock);
    Free *f = static_cast<Free *>(p);
    f->next = free_lists[h->size_class];
    free_lists[h->size_class] = f;
}
void *resize(void *p, size_t n, const char *file, int line) {
    if (p == nullptr) return take(n, file, line);
    if (n == 0) {
        give(p, file, line);
        return nullptr;
    }
    Header *h = static_cast<Header *>(p) - 1;
    if (h->size_class < kClasses && n <= (size_t{32} << h->size_class)) {
        h->size = n;
        return p;
    }
    void *q = take(n, file, line);
    if (q != nullptr) {
        std::memcpy(q, p, h->size < n ? h->size : n);
        give(p, file, line);
    }
    return q;
}
}  // namespace pool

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
    // One TLS 1.3 ticket a handshake is all the next one resumes with.
    FUZZ_CHECK(SSL_CTX_set_num_tickets(server_ctx, 1) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
}
#endif

#ifdef FUZZ_OVER_TLS
// The exchange over a memory BIO pair: the server has its handshake, the
// reply's records and its close written before the exchange reads, so no
// read of the exchange waits. r is ssl_tcp_send_msg's result for it.
int exchange_over_bio_pair(const std::vector<unsigned char> &answer, int record_size,
                           bool tls12, const char *key, int encrypt_type, const ssl_msg &req,
                           ssl_msg &rsp) {
    const std::shared_ptr<const sw::TlsPolicy> policy = sw::current_tls_policy();
    std::unique_ptr<sw::TlsContext> ctx = sw::acquire_exchange_ctx(*policy);
    FUZZ_CHECK(ctx != nullptr);
    // One pair of connection objects and one BIO pair for the whole run,
    // made ready for each input with SSL_clear and BIO_reset: made afresh,
    // their allocations would cost more than the exchange. The client is
    // of the exchanges' own context. Room for every record of the largest
    // reply (a 16-byte record costs 22 more).
    static SSL *client = nullptr, *server = nullptr;
    if (client == nullptr) {
        BIO *client_end = nullptr, *server_end = nullptr;
        FUZZ_CHECK(BIO_new_bio_pair(&client_end, 1 << 16, &server_end, 3 * 200000 + (1 << 16)) ==
                   1);
        client = SSL_new(ctx->ctx.get());
        server = SSL_new(server_ctx);
        FUZZ_CHECK(client != nullptr && server != nullptr);
        SSL_set_bio(client, client_end, client_end);
        SSL_set_bio(server, server_end, server_end);
        // The key share is what a resumed handshake still computes: the
        // cheapest group keeps it small beside the reply's own work.
        FUZZ_CHECK(SSL_set1_groups_list(client, "X25519:P-256") == 1);
    } else {
        FUZZ_CHECK(SSL_clear(client) == 1 && SSL_clear(server) == 1);
        BIO_reset(SSL_get_rbio(client));  // what the last input left unread
        BIO_reset(SSL_get_rbio(server));
    }
    // TLS 1.2 records or TLS 1.3 ones (whose resumption still computes a
    // key share, at twice the cost), each version with its own session
    // (a server of the other version would refuse it: a full handshake).
    FUZZ_CHECK(SSL_set_max_proto_version(server, tls12 ? TLS1_2_VERSION : 0) == 1);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // The session the last exchange kept, as the exchange offers it.
    const sw::SessionKey peer(tls12 ? 12 : 13);
    const sw::SessionPtr session = sw::find_session(peer);
    if (session != nullptr) SSL_set_session(client, session.get());
    bool done = false;
    for (int i = 0; i < 16 && !done; ++i) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        done = c == 1 && s == 1;
    }
    FUZZ_CHECK(done);
    for (size_t sent = 0; sent < answer.size();) {
        const int n = static_cast<int>(std::min<size_t>(record_size, answer.size() - sent));
        FUZZ_CHECK(SSL_write(server, answer.data() + sent, n) == n);
        sent += static_cast<size_t>(n);
    }
    SSL_shutdown(server);

    sw::RequestEncoder request;
    FUZZ_CHECK(request.encode_body(req.buf, req.buf_len, key, encrypt_type) == 0);
    sw::ExchangeConnection conn;
    FUZZ_CHECK(conn.has_buffer());
    conn.use_tls = true;
    conn.peer_key = peer;
    conn.tls_context = std::move(ctx);
    conn.tls.reset(new sw::TlsConnection);
    conn.tls->ssl.reset(client);
    const sw::ExchangeSettings settings{"127.0.0.1", 1, true, key, 200};
    const int r = conn.exchange_on_connection(settings, request, req, rsp);
    // What close() does, the connection object kept for the next input.
    conn.tls->ssl.release();
    sw::store_session(peer, SSL_get0_session(client), SSL_get_SSL_CTX(client));
    SSL_shutdown(client);
    ERR_clear_error();
    conn.tls.reset();
    conn.close();
    return r;
}
#else
// One accepted connection.
struct Conn {
    int fd;
    ssize_t read(unsigned char *buf, size_t n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        return recv(fd, buf, n, 0);
    }
    ssize_t write(const unsigned char *buf, size_t n) { return send(fd, buf, n, MSG_NOSIGNAL); }
    void end_writing() { shutdown(fd, SHUT_WR); }
    ~Conn() { close(fd); }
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
    if (read_exactly(c, head, sizeof head)) {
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
    // ignores the others). The fuzzing thread keeps SIGPIPE, so one the
    // library raised still ends the run.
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

#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#ifdef FUZZ_OVER_TLS
    // Before OpenSSL's first allocation, or not at all.
    CRYPTO_set_mem_functions(pool::take, pool::resize, pool::give);
#endif
    fuzz_start_library();
#ifdef FUZZ_OVER_TLS
    make_server_ctx();
#else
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
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 200000) return 0;
    const uint8_t flags = data[0];
    const size_t room = data[1] | (size_t(data[2]) << 8);
    const char *key = (flags & 1) ? nullptr : kFuzzKey;
    const int encrypt_type = (flags & 2) && key ? SSL_BODY_AES : SSL_BODY_PLAIN;
    unsigned char body[] = "fuzz request";
    ssl_msg req{7, body, sizeof body - 1, 0};
    auto *buf = new unsigned char[room ? room : 1];
    std::memset(buf, 0xA5, room);
    ssl_msg rsp{0x11111111u, buf, static_cast<int32_t>(room), 0x22222222u};
#ifdef FUZZ_OVER_TLS
    const int record_size = 16 << std::min(flags >> 4, 10);
    const int r = exchange_over_bio_pair(std::vector<unsigned char>(data + 3, data + size),
                                         record_size, (flags & 12) != 12, key, encrypt_type, req,
                                         rsp);
#else
    {
        std::lock_guard<std::mutex> g(reply_lock);
        reply.assign(data + 3, data + size);
    }
    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, key, kOverTls, encrypt_type, 200);
#endif
    const int known[] = {SSL_TCP_OK,         SSL_TCP_ERR_PARAM,  SSL_TCP_ERR_CONNECT,
                         SSL_TCP_ERR_SEND,   SSL_TCP_ERR_CLOSED, SSL_TCP_ERR_NOMEM,
                         SSL_TCP_ERR_TIMEOUT, SSL_TCP_ERR_ENCODE, SSL_TCP_ERR_DECODE,
                         SSL_TCP_ERR_HEAD,   SSL_TCP_ERR_ROOM};
    bool is_known = false;
    for (int k : known) is_known = is_known || r == k;
    FUZZ_CHECK(is_known);
    FUZZ_CHECK(r != SSL_TCP_ERR_CONNECT);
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
