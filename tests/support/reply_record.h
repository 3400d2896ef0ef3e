// A reply record for the exchange tests, with sentinels everywhere, to see
// whether a call wrote anything into it.
#pragma once

#include <string>

#include "sealwire.h"

namespace testsupport {

struct Reply {
    explicit Reply(int room = 256) : bytes(static_cast<size_t>(room) + 16, '\xAA') {
        msg.cmd = 0x1234;
        msg.buf = reinterpret_cast<unsigned char *>(&bytes[0]);
        msg.buf_len = room;
        msg.extra = 0x5555;
    }
    bool untouched(int room) const {
        return msg.cmd == 0x1234 && msg.buf_len == room && msg.extra == 0x5555 &&
               bytes == std::string(static_cast<size_t>(room) + 16, '\xAA');
    }
    std::string body() const { return bytes.substr(0, static_cast<size_t>(msg.buf_len)); }
    std::string bytes;
    ssl_msg msg{};
};

}  // namespace testsupport
