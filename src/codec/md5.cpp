// MD5 of a buffer as 32 lowercase hexadecimal characters and a zero byte,
// written into the caller's buffer.
#include <cstring>

#include "core/boundary_guard.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "sealwire.h"

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_md5_digest(const unsigned char *data, int data_len,
                                                         char *digest, int *digest_len) try {
    if (data == nullptr || data_len <= 0 || digest == nullptr || digest_len == nullptr)
        return sw::refuse(__func__, -1);
    char text[sw::kMd5HexLen + 1];
    if (!sw::md5_hex(data, data_len, text, __func__)) return -1;
    std::memcpy(digest, text, sizeof text);
    *digest_len = sw::kMd5HexLen;
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
