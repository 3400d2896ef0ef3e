// sealwire demo: the reference server on free loopback ports, with a
// certificate made on the spot (as `sealwire cert` makes it), and one plain,
// one AES and one TLS+AES exchange against it.
#include "cert.h"
#include "commands.h"
#include "common.h"
#include "failure.h"
#include "serve.h"

#include <sealwire.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// Lines the servers log, so that each exchange can show the server's view.
class LogBook {
public:
    // Called from server threads while run_demo may be waiting in take, hence the lock and the
    // wake-up.
    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // The n-th line (from 0), waiting a bounded time for it.
    std::string take(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        // The condition is tested under the lock, before and after each wake-up, so a line logged
        // before the call is found at once. After two seconds the placeholder is returned and the
        // demo goes on.
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return lines_.size() > n; });
        return lines_.size() > n ? lines_[n] : "(no log line)";
    }

private:
    // Guards lines_; cv_ is waited on with this mutex.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// One server with its log and the thread that runs it. The log callback and the thread capture
// this, so the object must stay at one address from start until destruction.
struct RunningServer {
    // Declared before the server because members are destroyed in reverse order: the callback
    // writes here, so the log has to outlive the server.
    LogBook log;
    std::unique_ptr<Server> server;
    std::thread thread;

    bool start(ServeOptions o, std::string *error) {
        server = std::make_unique<Server>(std::move(o), [this](const std::string &l) { log.add(l); });
        // The thread is created only after a successful start. A failed one leaves it not
        // joinable, and the destructor then has nothing to stop.
        if (!server->start(error)) return false;
        thread = std::thread([this] { server->run(); });
        return true;
    }
    ~RunningServer() {
        if (thread.joinable()) {
            // Stop has to come before join, which waits for run to return. Skipping the join would
            // end the program, since destroying a joinable std::thread calls std::terminate.
            server->stop();
            thread.join();
        }
    }
};

// Makes any bytes printable on one line: 0x20 to 0x7e pass as they are, except the double quote. A
// newline becomes \x0a and a quote \x22.
std::string quoted(const unsigned char *p, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"') {
            s += static_cast<char>(p[i]);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", p[i]);
            s += esc;
        }
    }
    return s + "\"";
}

void out(const std::string &line) { write_stdout(line + "\n"); }

}  // namespace

int run_demo() {
    // mkdtemp writes the chosen name over the X characters, so this array later holds the real
    // folder and must be writable.
    char dir_template[] = "/tmp/sealwire-demo-XXXXXX";
    if (!::mkdtemp(dir_template)) {
        message("sealwire demo: cannot make a temporary folder: %s", std::strerror(errno));
        return kExitFailed;
    }
    CertOptions cert_opt;
    cert_opt.days = 1;
    cert_opt.out = dir_template;
    CertFiles cert;
    // Runs on every return below. It refers to cert rather than copying it, because the paths are
    // filled in only later by make_certificates; paths still empty are skipped. The files go
    // first, since rmdir removes only an empty folder.
    struct Cleanup {
        const CertFiles &files;
        std::string dir;
        ~Cleanup() {
            for (const auto *f : {&files.cert, &files.key})
                if (!f->empty()) ::unlink(f->c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{cert, dir_template};

    // A throw-away self-signed certificate for the TLS server, as `sealwire cert` makes it.
    std::string error;
    if (!make_certificates(cert_opt, &cert, &error)) {
        message("sealwire demo: could not make a certificate: %s", error.c_str());
        return kExitFailed;
    }

    // A fresh body key: 8 random bytes as 16 hex characters, AES-128's key length.
    unsigned char raw[8];
    if (ssl_generate_key(raw, sizeof raw) != 0) {
        message("sealwire demo: ssl_generate_key failed");
        return kExitFailed;
    }
    const std::string key = to_hex(raw, sizeof raw);

    // Both servers get the same body key, because the TLS options start as a copy of the plain
    // ones.
    ServeOptions plain_opt;
    plain_opt.key = key;
    plain_opt.threads = 2;
    ServeOptions tls_opt = plain_opt;
    tls_opt.tls = true;
    tls_opt.cert = cert.cert;
    tls_opt.cert_key = cert.key;

    // Declared after cleanup, so both servers are stopped before the certificate files are
    // deleted. If the second start fails, the destructor stops the first server.
    RunningServer plain, tls;
    if (!plain.start(plain_opt, &error) || !tls.start(tls_opt, &error)) {
        message("sealwire demo: %s", error.c_str());
        return kExitFailed;
    }
    out("reference server on 127.0.0.1:" + std::to_string(plain.server->port()) +
        " (plain) and 127.0.0.1:" + std::to_string(tls.server->port()) +
        " (TLS, self-signed certificate made just now)");
    out("AES body key " + key + " (made with ssl_generate_key)");

    struct Case {
        const char *label;
        bool tls;
        bool aes;
        uint32_t cmd;
        std::string text;
    };
    const Case cases[] = {
        {"plain", false, false, 1, "hello device, in plain text"},
        {"AES", false, true, 2, "hello device, AES-encrypted body"},
        {"TLS+AES", true, true, 3, "hello device, AES body inside TLS"},
    };
    int good = 0;
    size_t plain_lines = 0;
    // One reply buffer of 1 MiB serves all exchanges. Each reply is compared and printed before
    // the next one overwrites it.
    std::vector<unsigned char> room(1048576);
    for (const Case &c : cases) {
        // A copy, because the request takes a pointer to non-const bytes and the case is const. It
        // must live until the comparison and printing below are done.
        std::string body = c.text;
        ssl_msg req{};
        req.cmd = c.cmd;
        req.buf = reinterpret_cast<unsigned char *>(&body[0]);
        req.buf_len = static_cast<int32_t>(body.size());
        ssl_msg rsp{};
        rsp.buf = room.data();
        // Holds the room before the call and the length of the reply after it, so it is set afresh
        // for each exchange.
        rsp.buf_len = static_cast<int32_t>(room.size());
        RunningServer &server = c.tls ? tls : plain;
        const auto t0 = Clock::now();
        int rc = ssl_tcp_send_msg("127.0.0.1", server.server->port(), &req, &rsp, key.c_str(),
                                  c.tls, c.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, 5000);
        const double ms = ms_since(t0);
        // The lengths are compared before memcmp, so that it reads no further than the reply goes.
        const bool same = rc == SSL_TCP_OK && rsp.buf_len == req.buf_len &&
                          std::memcmp(rsp.buf, req.buf, body.size()) == 0;
        if (same) ++good;
        char line[160];
        out("");
        out(std::string(c.label) + " exchange");
        out("  sent        cmd " + std::to_string(c.cmd) + ", " + std::to_string(body.size()) +
            " bytes: " + quoted(req.buf, body.size()));
        if (rc == SSL_TCP_OK) {
            out("  came back   " + std::to_string(rsp.buf_len) + " bytes: " +
                quoted(rsp.buf, static_cast<size_t>(rsp.buf_len)) + ", extra " +
                std::to_string(rsp.extra) + (same ? "" : "  (DIFFERS)"));
        } else {
            // The servers log from their threads: no capture of the library's log here.
            SendOptions how;
            how.ip = "127.0.0.1";
            how.port = server.server->port();
            how.tls = c.tls;
            how.aes = c.aes;
            // Has to match the timeout given to ssl_tcp_send_msg above, since the reason quotes
            // this number to the user.
            how.timeout_ms = 5000;
            DetailError d;
            ssl_get_detail_error(&d.code, &d.ssl, &d.system);
            out("  came back   nothing: " +
                why_send_failed(rc, how, body.size(), d, LibraryOutput{}).text);
            out("  detail      " + detail_error_text());
        }
        std::snprintf(line, sizeof line, "  result      %d (%s) in %.1f ms", rc,
                      send_result_name(rc), ms);
        out(line);
        out("  server log  " + server.log.take(c.tls ? 0 : plain_lines++));
    }
    out("");
    out(std::to_string(good) + " of 3 exchanges came back as sent");
    // One differing or failed exchange is enough for a failing exit code, though the loop still
    // runs the others.
    return good == 3 ? kExitOk : kExitFailed;
}

}  // namespace tool
