// Both Base64 decoders on arbitrary text, and both encoders on arbitrary
// bytes. What a decoder hands out must encode and decode back to itself.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"

namespace {

using Codec = int (*)(const char *, int, char **, int *);

int encode_unbroken(const char *data, int len, char **out, int *out_len) {
    return ssl_base64_encodeEx(data, len, out, out_len, 0);
}

// Capacity of each decoder's output for n characters, as documented.
int decode_capacity(int n) { return 3 * ((n + 2) / 4) + 1; }

// decode(encode(bytes)) gives the bytes back, for both pairs.
void check_round_trip(const char *bytes, int len, Codec encode, Codec decode) {
    char *text = nullptr;
    int text_len = -1;
    FUZZ_CHECK(encode(bytes, len, &text, &text_len) == 0);
    FUZZ_CHECK(text != nullptr && text_len > 0);
    FUZZ_CHECK(text[text_len] == '\0');
    char *back = nullptr;
    int back_len = -1;
    FUZZ_CHECK(decode(text, text_len, &back, &back_len) == 0);
    FUZZ_CHECK(back_len == len && std::memcmp(back, bytes, len) == 0);
    ssl_free_buffer(back);
    ssl_free_buffer(text);
}

void decode_one(const char *text, int len, Codec decode, bool filtered) {
    char *out = reinterpret_cast<char *>(1);
    int out_len = -7;
    const int r = decode(text, len, &out, &out_len);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0) {
        FUZZ_CHECK(out == nullptr);
        return;
    }
    FUZZ_CHECK(out != nullptr);
    int kept = len;
    if (filtered) {
        kept = 0;
        for (int i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/' || c == '=')
                ++kept;
        }
    }
    FUZZ_CHECK(out_len >= 0 && out_len < decode_capacity(kept));
    if (!filtered) FUZZ_CHECK(out[out_len] == '\0');  // text-safe ending
    if (out_len > 0) {
        check_round_trip(out, out_len, ssl_base64_encode, ssl_base64_decode);
        check_round_trip(out, out_len, encode_unbroken, ssl_base64_decodeEx);
    }
    ssl_free_buffer(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    const int len = static_cast<int>(size);
    decode_one(text, len, ssl_base64_decode, false);
    decode_one(text, len, ssl_base64_decodeEx, true);
    check_round_trip(text, len, ssl_base64_encode, ssl_base64_decode);
    check_round_trip(text, len, encode_unbroken, ssl_base64_decodeEx);
    return 0;
}
