// Header-only helpers that drive the library's TLS exports in tests (kept
// inline so that the helper archive does not depend on the library).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "sealwire.h"
#include "test_support.h"

namespace testsupport {

struct Detail {
    int code = 0, ssl = 0, sys = 0;
    bool operator==(const Detail &o) const { return code == o.code && ssl == o.ssl && sys == o.sys; }
};
inline Detail detail_error() {
    Detail d;
    ssl_get_detail_error(&d.code, &d.ssl, &d.sys);
    return d;
}

// The function-name field of a log line: "[pid] SSL ERROR\t<fn>\t<line>,msg".
inline std::string log_function(const std::string &line) {
    size_t a = line.find("\t<");
    size_t b = line.find(">\t", a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return std::string();
    return line.substr(a + 2, b - a - 2);
}
inline bool is_error_line(const std::string &line) {
    return line.find("] SSL ERROR\t<") != std::string::npos;
}

inline long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Server handshake on a second thread, client handshake here.
inline void handshake_pair(void *client_ctx, void *server_ctx, int client_fd, int server_fd,
                           void **client, void **server) {
    std::thread t([&] { *server = ssl_accept(server_ctx, server_fd); });
    *client = ssl_connect(client_ctx, client_fd);
    t.join();
}

// Sends everything; false on failure or after timeout_ms.
inline bool send_all(void *h, const std::string &data, int timeout_ms = 10000) {
    const long long deadline = steady_ms() + timeout_ms;
    size_t done = 0;
    while (done < data.size() && steady_ms() < deadline) {
        int n = ssl_send(h, data.data() + done, static_cast<int>(data.size() - done));
        if (n < 0) return false;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

// Receives exactly count bytes (fewer on failure or after timeout_ms).
inline std::string recv_count(void *h, size_t count, int timeout_ms = 10000) {
    const long long deadline = steady_ms() + timeout_ms;
    std::string got;
    char buf[16384];
    while (got.size() < count && steady_ms() < deadline) {
        size_t want = count - got.size();
        int n = ssl_recv(h, buf, static_cast<int>(want < sizeof buf ? want : sizeof buf));
        if (n < 0) break;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace testsupport
