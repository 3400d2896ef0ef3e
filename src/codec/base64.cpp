// Base64 (RFC 4648 alphabet, "=" padding): line-broken text through
// OpenSSL's streaming coder, one unbroken line through its block coder.
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "core/out_buffer.h"
#include "sealwire.h"

namespace {

bool args_ok(const char *data, int data_len, char **out, int *out_len) {
    return data != nullptr && data_len > 0 && out != nullptr && out_len != nullptr;
}

// Length of the text of one unbroken line: 4 characters per started group of 3.
long long block_text_len(int data_len) { return 4LL * ((static_cast<long long>(data_len) + 2) / 3); }

// Room for what text_len characters decode to: 3 bytes per started group
// of 4, and a zero byte.
long long decoded_capacity(int text_len) {
    return 3LL * ((static_cast<long long>(text_len) + 2) / 4) + 1;
}

// The characters ssl_base64_decodeEx keeps: the alphabet and "=". A table,
// since the filter runs once per input byte.
struct Base64Chars {
    bool keep[256] = {};
    Base64Chars() {
        for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
        for (int c = '0'; c <= '9'; ++c) keep[c] = true;
        keep[static_cast<unsigned char>('+')] = keep[static_cast<unsigned char>('/')] = true;
        keep[static_cast<unsigned char>('=')] = true;
    }
};
const Base64Chars kBase64Chars;

}  // namespace

namespace {

// Text in lines of 64 characters, each with its line feed: what
// ssl_base64_encode gives, and ssl_base64_encodeEx in line mode 1. Lines are
// logged under the export that called (function).
int encode_lines(const char *function, const char *data, int data_len, char **out, int *out_len) {
    // Lines of 64 characters, each with its line feed, and the zero byte.
    const long long text = block_text_len(data_len);
    const long long capacity = text + 2 + (text + 1) / 64;
    if (!args_ok(data, data_len, out, out_len) || !sw::fits_int(capacity))
        return sw::refuse(function, -1);
    *out = nullptr;
    *out_len = 0;
    sw::OutBuffer buf;
    sw::EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    // The coder writes the text and its terminating zero; only the bytes
    // past that are zeroed.
    if (ctx.get() == nullptr || !buf.allocate(capacity, false)) {
        SW_LOG_NOMEM(function);
        return -1;
    }
    EVP_EncodeInit(ctx.get());
    int u = 0;
    if (EVP_EncodeUpdate(ctx.get(), buf.data(), &u, reinterpret_cast<const unsigned char *>(data),
                         data_len) != 1) {
        SW_LOG_ERROR(function, "EVP_EncodeUpdate error");
        return -1;
    }
    int f = 0;
    EVP_EncodeFinal(ctx.get(), buf.data() + u, &f);
    buf.zero_tail(static_cast<size_t>(u + f));
    buf.hand_out(out, out_len, u + f);
    return 0;
}

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_base64_encode(const char *data, int data_len,
                                                            char **out, int *out_len) try {
    return encode_lines(__func__, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_base64_decode(const char *data, int data_len,
                                                            char **out, int *out_len) try {
    if (!args_ok(data, data_len, out, out_len)) {
        sw::set_detail_error(SSL_DETAIL_BASE64, 0, 0);
        return sw::refuse(__func__, -1);
    }
    *out = nullptr;
    *out_len = 0;
    sw::OutBuffer buf;
    sw::EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (ctx.get() == nullptr ||
        !buf.allocate(decoded_capacity(data_len), false)) {
        SW_LOG_NOMEM(__func__);
        sw::set_detail_error_sys(SSL_DETAIL_BASE64);
        return -1;
    }
    EVP_DecodeInit(ctx.get());
    int u = 0;
    if (EVP_DecodeUpdate(ctx.get(), buf.data(), &u, reinterpret_cast<const unsigned char *>(data),
                         data_len) == -1) {
        SW_LOG_ERROR(__func__, "EVP_DecodeUpdate error");
        sw::set_detail_error_sys(SSL_DETAIL_BASE64);
        return -1;
    }
    int f = 0;
    if (EVP_DecodeFinal(ctx.get(), buf.data() + u, &f) == -1) {
        SW_LOG_ERROR(__func__, "EVP_DecodeFinal error");
        sw::set_detail_error(SSL_DETAIL_BASE64, 0, 0);
        return -1;
    }
    const int len = u + f;
    if (len <= 0) {
        sw::set_detail_error(SSL_DETAIL_BASE64, 0, 0);
        return -1;
    }
    buf.zero_tail(static_cast<size_t>(len));
    buf.hand_out(out, out_len, len);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_base64_encodeEx(const char *data, int data_len,
                                                              char **out, int *out_len,
                                                              int line_mode) try {
    if (!args_ok(data, data_len, out, out_len)) return sw::refuse(__func__, -1);
    if (line_mode == 1) return encode_lines(__func__, data, data_len, out, out_len);
    if (line_mode != 0) return sw::refuse(__func__, -1);
    const long long text = block_text_len(data_len);
    if (!sw::fits_int(text + 1)) return sw::refuse(__func__, -1);
    *out = nullptr;
    *out_len = 0;
    sw::OutBuffer buf;
    // The block coder writes the text and its terminating zero, nothing more.
    if (!buf.allocate(text + 1, false)) {
        SW_LOG_NOMEM(__func__);
        return -1;
    }
    const int len =
        EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char *>(data), data_len);
    buf.zero_tail(static_cast<size_t>(len));
    buf.hand_out(out, out_len, len);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_base64_decodeEx(const char *data, int data_len,
                                                              char **out, int *out_len) try {
    if (!args_ok(data, data_len, out, out_len)) return sw::refuse(__func__, -1);
    *out = nullptr;
    *out_len = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    const bool *keep = kBase64Chars.keep;
    sw::OutBuffer buf;
    if (!buf.allocate(decoded_capacity(data_len), false)) {
        SW_LOG_NOMEM(__func__);
        return -1;
    }
    // The block decoder takes only alphabet characters and "=", after
    // skipping blanks in front and blanks, line ends and "-" at the end: all
    // characters the filter drops. So text it decodes as it stands gives what
    // the filtered text gives; only other text is filtered first, into a
    // scratch copy of which the first m bytes are read.
    const unsigned char *text = in;
    int m = data_len;
    int decoded = EVP_DecodeBlock(buf.data(), in, data_len);
    sw::OutBuffer scratch;
    if (decoded < 0) {
        if (!scratch.allocate(data_len, false)) {
            SW_LOG_NOMEM(__func__);
            return -1;
        }
        unsigned char *dst = scratch.data();
        m = 0;
        for (int i = 0; i < data_len; ++i) {
            dst[m] = in[i];
            m += keep[in[i]] ? 1 : 0;
        }
        text = dst;
        decoded = EVP_DecodeBlock(buf.data(), text, m);
    } else {
        while (m > 0 && !keep[text[m - 1]]) --m;  // what the decoder skipped at the end
    }
    int pad = 0;
    while (pad < 10 && pad < m && text[m - 1 - pad] == '=') ++pad;
    // Three or more "=" cannot end well-formed text, and "=" before the end
    // is refused (the block decoder would turn its positions into data), as
    // OpenSSL's streaming decoder refuses it.
    if (decoded <= 0 || pad > 2 || std::memchr(text, '=', static_cast<size_t>(m - pad)) != nullptr)
        return -1;
    const int len = decoded - pad;
    // Padding positions decode to bytes that are not part of the result.
    buf.zero_tail(static_cast<size_t>(len));
    buf.hand_out(out, out_len, len);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
