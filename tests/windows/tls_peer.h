// One TLS connection over loopback Winsock sockets in this process: a server
// thread with the given certificate and key, and a client context made now,
// so that it takes the trust in force at this moment.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>

#include "sealwire.h"

namespace wintest {

struct VerifyOutcome {
    bool connected = false;  // both handshakes done
    int verify = -2;         // ssl_verify_cert(subject, issuer) of the client
};

inline VerifyOutcome verify_fresh_client(const std::string &cert, const std::string &key,
                                         const char *subject, const char *issuer) {
    VerifyOutcome out;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int alen = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        closesocket(listener);
        return out;
    }
    DWORD ms = 5000;  // bounds every wait of both sides
    auto bound = [&](SOCKET s) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    };
    bool accepted = false;
    std::thread server([&] {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        bound(s);
        void *ctx = ssl_create(SSL_MODE_SERVER);
        if (ssl_set_cert(ctx, cert.c_str(), SSL_FILE_PEM, key.c_str(), SSL_FILE_PEM) == 0) {
            void *h = ssl_accept(ctx, static_cast<int>(s));
            accepted = h != nullptr;
            if (h != nullptr) {
                char byte;
                ssl_recv(h, &byte, 1);  // until the client is done
                ssl_close(h);
            }
        }
        ssl_destroy(ctx);
        closesocket(s);
    });
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    void *ctx = nullptr;
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        bound(c);
        ctx = ssl_create(SSL_MODE_CLIENT);
        void *h = ctx != nullptr ? ssl_connect(ctx, static_cast<int>(c)) : nullptr;
        if (h != nullptr) {
            out.verify = ssl_verify_cert(h, subject, issuer);
            ssl_send(h, "x", 1);
            ssl_close(h);
        }
    }
    closesocket(c);         // ends a server still reading
    closesocket(listener);  // ends a server still accepting
    server.join();
    if (ctx != nullptr) ssl_destroy(ctx);
    out.connected = accepted && out.verify != -2;
    return out;
}

}  // namespace wintest
