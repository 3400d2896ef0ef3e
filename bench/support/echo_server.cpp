/*
 * Answers one packet per connection on a loopback port by sending the same bytes back, over plain
 * TCP or TLS. The constructor prepares the TLS context and the listening socket before it starts
 * the workers, which share both. Each worker blocks in accept, then carries a connection through
 * handshake, echo and close before it takes another. stop wakes and joins the workers, and the
 * destructor calls it before it releases what they use.
 */
#include "echo_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace bench {
namespace {

// Same value as kMagic in bench_support.h, which frame_packet writes as the first word.
constexpr uint32_t kMagic = 0x9EBAACE9u;
// Equals the largest entry of bench::sizes(), 1 << 20; a larger benchmark body would get no reply
// unless this grows too.
constexpr uint32_t kMaxBody = 1048576u;

// A self-signed certificate for CN=127.0.0.1, made in memory.
bool add_certificate(SSL_CTX *ctx, bool rsa) {
    EVP_PKEY *key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        // The field counts from zero, so 2 means X.509 version 3. Validity starts an hour back,
        // which tolerates small clock differences, and ends a day ahead.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    // The context holds its own references after the two use calls, so these are dropped on
    // success as well as on failure.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Every ticket offered is ignored and a new one issued: the server refuses
// resumption while still handing out sessions to resume.
SSL_TICKET_RETURN refuse_ticket(SSL *, SSL_SESSION *, const unsigned char *, size_t,
                                SSL_TICKET_STATUS, void *) {
    return SSL_TICKET_RETURN_IGNORE_RENEW;
}

// One accepted connection; a null ssl selects plain socket calls. It owns neither handle: serve
// frees the SSL object and worker closes the descriptor.
struct Conn {
    int fd;
    SSL *ssl;
    bool read_exact(unsigned char *p, size_t n) {
        while (n > 0) {
            const int r = ssl != nullptr ? SSL_read(ssl, p, static_cast<int>(n))
                                         : static_cast<int>(::recv(fd, p, n, 0));
            // A close, an error or an expired socket timeout ends the read, even if part of the
            // data has arrived. Only an interrupted plain recv is retried.
            if (r <= 0) {
                if (ssl == nullptr && r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool write_all(const unsigned char *p, size_t n) {
        while (n > 0) {
            const int r = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n))
                                         : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
            if (r <= 0) {
                if (ssl == nullptr && r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
};

}  // namespace

EchoServer::EchoServer(Options options) : options_(options) {
    if (options_.tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || !add_certificate(ctx, options_.rsa_key)) {
            SSL_CTX_free(ctx);
            return;
        }
        if (!options_.allow_resumption) {
            // Turning the cache off prevents resumption by session ID; the callback covers
            // tickets, which need no server cache.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_session_ticket_cb(ctx, nullptr, refuse_ticket, nullptr);
        }
        tls_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1024) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    // Started last, so workers find the listening socket and TLS context complete. After an
    // earlier return there are none to join.
    for (int i = 0; i < options_.workers; ++i) threads_.emplace_back([this] { worker(); });
}

EchoServer::~EchoServer() {
    // Workers must be joined before the descriptor is closed and the context freed, since they use
    // both without a lock.
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX *>(tls_ctx_));
}

std::string EchoServer::certificate_pem() const {
    X509 *cert = tls_ctx_ != nullptr ? SSL_CTX_get0_certificate(static_cast<SSL_CTX *>(tls_ctx_))
                                     : nullptr;
    BIO *mem = BIO_new(BIO_s_mem());
    std::string pem;
    char *data = nullptr;
    if (cert != nullptr && mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
        // data points into the BIO's own buffer, so the text is copied before BIO_free. The
        // certificate is borrowed from the context and must not be freed here.
        const long n = BIO_get_mem_data(mem, &data);
        pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    return pem;
}

void EchoServer::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop without
    // joining twice.
    if (stopping_.exchange(true)) return;
    // Wakes every thread blocked in accept.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // A worker in the middle of a connection finishes it first, so this can wait for the socket
    // timeouts in serve.
    for (std::thread &t : threads_) t.join();
    threads_.clear();
}

void EchoServer::worker() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // MSG_NOSIGNAL covers plain sends only; SSL_write passes no such flag, and a write to a closed
    // connection would otherwise raise SIGPIPE and end the process.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_.load()) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listening socket was shut down
        }
        serve(fd);
        ::close(fd);
    }
}

void EchoServer::serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops talking cannot hold a worker for long.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Conn c{fd, nullptr};
    if (tls_ctx_ != nullptr) {
        c.ssl = SSL_new(static_cast<SSL_CTX *>(tls_ctx_));
        if (c.ssl == nullptr) return;
        // The SSL object does not take over the descriptor, so SSL_free leaves it open for worker
        // to close.
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            SSL_free(c.ssl);
            return;
        }
        if (SSL_session_reused(c.ssl)) resumed_.fetch_add(1);
    }
    unsigned char head[32];
    std::vector<unsigned char> packet;
    uint32_t magic = 0, len = 0;
    // If the head does not arrive whole, magic stays 0 and the check below skips the exchange.
    if (c.read_exact(head, sizeof head)) {
        std::memcpy(&magic, head, 4);
        std::memcpy(&len, head + 24, 4);
        magic = ntohl(magic);
        len = ntohl(len);
    }
    if (magic == kMagic && len <= kMaxBody) {
        // The length was checked first, so a packet takes at most 1048576 + 64 bytes. For len = 64
        // it is 128 bytes, of which 96 are still to be read.
        packet.resize(32 + static_cast<size_t>(len) + 32);
        std::memcpy(packet.data(), head, 32);
        if (c.read_exact(packet.data() + 32, len + 32u) && c.write_all(packet.data(), packet.size())) {
            served_.fetch_add(1);
            // Until the client closes (TLS: its close alert or the reset).
            unsigned char rest[256];
            // Lets the client close first; bytes that still arrive are discarded, and a silent
            // client is dropped once the 2-second receive timeout expires.
            while (c.read_exact(rest, sizeof rest)) {
            }
        }
    }
    if (c.ssl != nullptr) SSL_free(c.ssl);
}

}  // namespace bench
