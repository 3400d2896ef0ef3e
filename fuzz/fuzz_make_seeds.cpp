// Writes the seed corpora (fuzz/corpus/<target>/) from valid inputs made by
// the library: fuzz_make_seeds <corpus folder>. The RSA seeds depend on the
// test key and are made by fuzz/run with the openssl command instead.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Set once by main from argv[1], before the first write_seed reads it.
std::string root;

// Writes one seed as root/target/name, replacing a file of that name. It makes only the last
// folder level, so root has to exist already.
void write_seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    const std::string dir = root + "/" + target;
    // The result is ignored because the folder exists from the second seed of a target on; a
    // folder that could not be made shows up as a failed fopen.
    mkdir(dir.c_str(), 0755);
    FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
}

Bytes text_bytes(const char *s) { return Bytes(s, s + std::strlen(s)); }

// Builds a packet under kFuzzKey, the key the packet targets use unless their flags say otherwise.
Bytes packet(const Bytes &body, int encrypt_type, uint32_t cmd, uint32_t extra) {
    // Head and digest take 64 of the 200 spare bytes; the rest leaves room for an AES body to grow
    // by its padding.
    Bytes out(body.size() + 200);
    // Goes in as the room in out and comes back as the packet's size, which the resize below cuts
    // to.
    int len = static_cast<int>(out.size());
    ssl_msg msg{cmd, const_cast<unsigned char *>(body.data()), static_cast<int32_t>(body.size()),
                extra};
    FUZZ_CHECK(ssl_generate_packet(out.data(), &len, kFuzzKey, encrypt_type, &msg) == 0);
    out.resize(static_cast<size_t>(len));
    return out;
}

Bytes prefixed(std::initializer_list<unsigned char> prefix, const Bytes &rest) {
    Bytes out(prefix);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Base64 text of data, from the library's own encoder: ssl_base64_encode if lines is set, else
// ssl_base64_encodeEx with a last argument of 0.
Bytes encoded(const Bytes &data, bool lines) {
    char *text = nullptr;
    int len = 0;
    const char *in = reinterpret_cast<const char *>(data.data());
    const int n = static_cast<int>(data.size());
    FUZZ_CHECK((lines ? ssl_base64_encode(in, n, &text, &len)
                      : ssl_base64_encodeEx(in, n, &text, &len, 0)) == 0);
    Bytes out(text, text + len);
    ssl_free_buffer(text);
    return out;
}

// Lays out [key_len << 1 | aes] key ciphertext, so a 16-byte AES key gives a first byte of 33.
// key_len must not exceed the 32 characters of kFuzzKey.
Bytes cipher_seed(bool aes, size_t key_len, const Bytes &plain) {
    const std::string key(kFuzzKey, key_len);
    unsigned char *out = nullptr;
    int len = 0;
    FUZZ_CHECK((aes ? ssl_aes_encrypt : ssl_des_encrypt)(key.c_str(), plain.data(),
                                                         static_cast<int>(plain.size()), &out,
                                                         &len) == 0);
    Bytes seed{static_cast<unsigned char>((aes ? 1 : 0) | (key_len << 1))};
    seed.insert(seed.end(), key.begin(), key.end());
    seed.insert(seed.end(), out, out + len);
    ssl_free_buffer(out);
    return seed;
}

// Repeatable filler: 11, 48, 85 and so on, modulo 256. As 37 is odd, all 256 byte values occur
// before the sequence repeats.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    ssl_init();
    const Bytes hello = text_bytes("hello device");
    const Bytes big = pattern(300);

    // [flags][room low][room high] packet
    write_seed("fuzz_parse_packet", "plain", prefixed({0, 0, 1}, packet(hello, 0, 7, 0)));
    // Room is 4 * 256 = 1024, enough for the 300-byte body.
    write_seed("fuzz_parse_packet", "aes", prefixed({1, 0, 4}, packet(big, 1, 9, 5)));
    // Flag 4 has the target parse with the key "k", not the one the packet was made with.
    write_seed("fuzz_parse_packet", "aes-wrong-key-len", prefixed({4, 0, 4}, packet(hello, 1, 1, 0)));
    // The body is 12 bytes, one more than the room of 11.
    write_seed("fuzz_parse_packet", "room-short", prefixed({0, 11, 0}, packet(hello, 0, 2, 3)));

    write_seed("fuzz_base64", "lines", encoded(big, true));
    write_seed("fuzz_base64", "unbroken", encoded(big, false));
    // Two bytes encode to "YWI=", while the 300 bytes of big divide by 3 and need no "=".
    write_seed("fuzz_base64", "padded", encoded(text_bytes("ab"), false));

    write_seed("fuzz_cipher_decrypt", "des", cipher_seed(false, 8, hello));
    write_seed("fuzz_cipher_decrypt", "des-long", cipher_seed(false, 8, big));
    for (size_t k : {16, 24, 32}) write_seed("fuzz_cipher_decrypt", "aes-" + std::to_string(k),
                                             cipher_seed(true, k, hello));

    // [flags][room low][room high] reply
    write_seed("fuzz_exchange_reply", "plain", prefixed({0, 0, 1}, packet(hello, 0, 7, 0)));
    // AES is bit 1 in this target, hence 2; a 1 would mean no key.
    write_seed("fuzz_exchange_reply", "aes", prefixed({2, 0, 4}, packet(big, 1, 8, 2)));
    // 12 more bytes follow a whole packet; the target accepts a success as long as the body length
    // plus 64 fits in the reply.
    Bytes trailing = packet(hello, 0, 7, 0);
    trailing.insert(trailing.end(), hello.begin(), hello.end());
    write_seed("fuzz_exchange_reply", "trailing-bytes", prefixed({0, 0, 1}, trailing));
    ssl_uninit();
    return 0;
}
