// ssl_tcp_client: carries one request/response exchange over TCP, with TLS
// on top when asked; all time-outs in milliseconds.
#pragma once

#include <cstdint>
#include <memory>

#include "tls/ssl_ctx.h"
#include "tls/ssl_socket.h"

#include "core/out_buffer.h"

class ssl_tcp_parser;

constexpr int kRecvBufSize = 102400;
constexpr int kSocketBufSize = 262144;
constexpr int kHeadAttemptMs = 100;

// True for a dotted IPv4 address (the only form accepted) and a port of
// 1-65535: what tcp_connect accepts.
bool valid_peer_address(const char *ip, int port);

class ssl_tcp_client {
public:
    // Allocates the receive buffer; has_buffer() tells whether that worked.
    ssl_tcp_client();
    ~ssl_tcp_client();
    ssl_tcp_client(const ssl_tcp_client &) = delete;
    ssl_tcp_client &operator=(const ssl_tcp_client &) = delete;

    bool has_buffer() const { return recv_buf != nullptr; }

    // ip: a dotted IPv4 address; port: 1-65535. Anything else is refused
    // before a socket is made.
    int tcp_connect(const char *ip, int port, bool use_ssl, int encrypt_type, int timeout);
    int SendWithTimeOut(const unsigned char *buf, int len, int timeout);
    int SendAllWithTimeOut(const unsigned char *buf, int len, int timeout);
    int RecvWithTimeOut(unsigned char *buf, int len, int timeout);
    int RecvAllWithTimeOut(unsigned char *buf, int len, int timeout);
    int RecvHeadMsg(int timeout);
    int tcp_close();
    // One exchange on the connected object, for a request whose body req
    // has encoded already. *rsp_len is read on entry as the room in rsp_buf;
    // the outputs are written only on success (0). Failures: -1 arguments,
    // -3 decode, -4 send, -5 reply missing in time, -6 memory, -7 closed
    // before a head, -8 head refused, -9 no room. Every failure leaves a
    // detail error of its own.
    int tcp_send_wait(const char *key, ssl_tcp_parser &req, uint32_t cmd, uint32_t extra,
                      unsigned char *rsp_buf, int *rsp_len, uint32_t *rsp_extra, int timeout);

private:
    // RecvWithTimeOut; wait_first (plain TCP only): wait before the first
    // read, where the data cannot have come yet (the reply to a request just
    // sent). A TLS read always tries first: the TLS layer may hold data that
    // no wait on the socket reports.
    int Recv(unsigned char *buf, int len, int timeout, bool wait_first);

public:
    bool use_ssl = false;
    int encrypt_type = 0;
    // The library's own context and connection, used through their members
    // (never through the exports, which take only the host's handles).
    std::unique_ptr<ssl_ctx> hssl_ctx;
    std::unique_ptr<ssl_socket> hssl;
    int sock = -1;
    // kRecvBufSize bytes on the heap, never on the caller's stack (a host
    // thread may have little of it); null when the allocation failed. Only
    // the first recv_len bytes are ever read, so the buffer is never
    // cleared: that would cost two 100 KB writes per exchange.
    unsigned char *recv_buf = nullptr;
    int recv_len = 0;
    // The server's address and port in one word: the key of its TLS session.
    uint64_t peer_key = 0;

private:
    sw::OutBuffer recv_storage_;
};
