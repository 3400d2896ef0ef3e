// Both Base64 decoders on arbitrary text, and both encoders on arbitrary
// bytes. What a decoder hands out must encode and decode back to itself,
// and both decoders must agree with OpenSSL's streaming decoder (the one
// under `openssl base64 -d`, which takes "=" only at the end).
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/evp.h>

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

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
}

// The reference: OpenSSL's streaming decoder over the text; an empty
// result is a refusal, as for the library's decoders.
bool reference_decode(const std::string &text, std::string *out) {
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    std::string buf(3 * (text.size() / 4) + 80, '\0');
    auto *dst = reinterpret_cast<unsigned char *>(&buf[0]);
    int u = 0, f = 0;
    EVP_DecodeInit(ctx);
    const bool ok = EVP_DecodeUpdate(ctx, dst, &u, reinterpret_cast<const unsigned char *>(text.data()),
                                     static_cast<int>(text.size())) != -1 &&
                    EVP_DecodeFinal(ctx, dst + u, &f) != -1 && u + f > 0;
    EVP_ENCODE_CTX_free(ctx);
    if (ok) out->assign(buf.data(), static_cast<size_t>(u + f));
    return ok;
}

// What a decoder gives: true and the bytes, or false.
bool decoded(Codec decode, const char *text, int len, std::string *out) {
    char *bytes = nullptr;
    int n = 0;
    if (decode(text, len, &bytes, &n) != 0) return false;
    out->assign(bytes, static_cast<size_t>(n));
    ssl_free_buffer(bytes);
    return true;
}

// ssl_base64_decodeEx gives what the reference gives for the characters
// its filter keeps; text ssl_base64_decode takes (alphabet, "=", blanks and
// line ends; "-" ends the data for it, so such text is left out) decodes
// the same with both.
void compare_with_reference(const char *text, int len) {
    std::string kept;
    for (int i = 0; i < len; ++i)
        if (in_alphabet(static_cast<unsigned char>(text[i]))) kept += text[i];
    std::string ex, ref;
    const bool ex_ok = decoded(ssl_base64_decodeEx, text, len, &ex);
    const bool ref_ok = !kept.empty() && reference_decode(kept, &ref);
    FUZZ_CHECK(ex_ok == ref_ok);
    if (ex_ok) FUZZ_CHECK(ex == ref);
    std::string lines;
    if (std::memchr(text, '-', static_cast<size_t>(len)) == nullptr &&
        decoded(ssl_base64_decode, text, len, &lines)) {
        FUZZ_CHECK(ex_ok);
        FUZZ_CHECK(lines == ex);
    }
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
    compare_with_reference(text, len);
    check_round_trip(text, len, ssl_base64_encode, ssl_base64_decode);
    check_round_trip(text, len, encode_unbroken, ssl_base64_decodeEx);
    return 0;
}
