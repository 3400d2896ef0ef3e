// How `sealwire serve` tells, from the bytes in so far, that a connection's
// request is whole: the packet head of a plain request, and the ClientHello
// of a TLS connection. No I/O and no library calls, so that a fuzz target
// can drive them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tool {

constexpr size_t kPacketHead = 32;
constexpr size_t kPacketDigest = 32;
constexpr uint32_t kMaxRequestBody = 1048576;  // what a receiver accepts

struct RequestHead {
    bool acceptable = false;  // our magic, and a body a receiver takes
    uint32_t cmd = 0;
    uint32_t body_len = 0;
    bool aes = false;
    size_t packet_bytes = 0;  // head, body and digest, when acceptable
};

// The fields of a packet head (kPacketHead bytes).
RequestHead read_request_head(const unsigned char *head);

enum class HelloState {
    need_more,  // a ClientHello so far: wait for more
    whole,      // the records up to hello_bytes hold the whole ClientHello
    not_hello,  // a whole record that is no ClientHello: the handshake fails at once
    too_large,  // a ClientHello longer than kMaxClientHello
};
constexpr size_t kMaxClientHello = 32768;

// Reads the TLS records at the start of a connection (n bytes so far). A
// handshake started before the whole ClientHello is in would wait for the
// client on a thread.
HelloState frame_client_hello(const unsigned char *p, size_t n, size_t *hello_bytes);

}  // namespace tool
