// The buffer exports (ciphers, MD5, Base64, RSA, packets) side by side with
// the plain OpenSSL code a user would write for the same result. Names read
// family/variant/size: variant "lib" is the export, "plain" the user's code.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "bench_support.h"
#include "sealwire.h"

namespace {

const char kKey[] = "0123456789abcdef";  // 16 key bytes; DES takes the first 8
// The list stops at eight digit characters, so the other eight bytes are zero, while kDesIv holds
// the plain numbers 0 to 7. The exports take no IV argument, and the plain decrypts run on
// ciphertext the exports made, so both constants must match what the exports use. A mismatch is
// easy to miss: in CBC a wrong IV spoils only the first block, and the padding check of a longer
// message still passes.
const unsigned char kAesIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7'};
const unsigned char kDesIv[8] = {0, 1, 2, 3, 4, 5, 6, 7};

using LibCipher = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

// One-shot EVP as a user writes it: a context per call, the algorithm by its
// EVP_* getter (OpenSSL 3 fetches it again at every init), output from new[].
int plain_cipher(const EVP_CIPHER *cipher, bool encrypt, const unsigned char *iv,
                 const unsigned char *in, int len, unsigned char **out, int *out_len) {
    // Nothing is written to *out or *out_len until all three EVP steps have succeeded, so a caller
    // that gets -1 has nothing to release. On success the buffer is the caller's, to be released
    // with delete[].
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return -1;
    unsigned char key[16] = {};
    std::memcpy(key, kKey, 16);
    // Padding adds at most one block, 16 bytes for AES and 8 for DES, so one spare AES block
    // covers both. For 64 bytes under AES, Update writes 64 and Final a whole block of padding, 80
    // in all, which is exactly the room allocated.
    const int block = 16;
    unsigned char *buf = new unsigned char[static_cast<size_t>(len) + block];
    int u = 0, f = 0;
    // The && chain stops at the first failing step, and Final continues where Update ended, at buf
    // + u. When decrypting, Final is the step that checks the padding, so bad ciphertext shows up
    // there.
    int ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, buf, &u, in, len) == 1 &&
             EVP_CipherFinal_ex(ctx, buf + u, &f) == 1;
    // Freed before the result is looked at, so that success and failure both release it.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        delete[] buf;
        return -1;
    }
    *out = buf;
    *out_len = u + f;
    return 0;
}

// Times one export call together with the release of its buffer; the plain loop includes its
// delete[] for the same reason, so both sides pay for one allocation and one release. `in` is held
// by reference and must outlive the run.
void run_lib_cipher(benchmark::State &state, LibCipher fn, const std::vector<unsigned char> &in) {
    for (auto _ : state) {
        unsigned char *out = nullptr;
        int out_len = 0;
        if (fn(kKey, in.data(), static_cast<int>(in.size()), &out, &out_len) != 0) {
            // SkipWithError only marks the run as failed; it does not leave the loop, so the break
            // has to follow it.
            state.SkipWithError("export failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        ssl_free_buffer(out);
    }
    // The rate counts input bytes. For the decrypt cases that is the ciphertext with its padding,
    // so 64 bytes of plaintext count as 80 under AES. The codec and RSA cases count the plaintext
    // size instead.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

// Takes the getter, not a ready EVP_CIPHER, and calls it inside the loop, so that the lookup a
// user's code would make is part of each timed iteration.
void run_plain_cipher(benchmark::State &state, const EVP_CIPHER *(*getter)(), bool encrypt,
                      const unsigned char *iv, const std::vector<unsigned char> &in) {
    for (auto _ : state) {
        unsigned char *out = nullptr;
        int out_len = 0;
        if (plain_cipher(getter(), encrypt, iv, in.data(), static_cast<int>(in.size()), &out,
                         &out_len) != 0) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

// Inputs per size, kept for the whole run: plaintext and its ciphertexts.
struct Inputs {
    std::vector<unsigned char> plain;
    // Made by the library in main, and the input of both the lib and the plain decrypt, so the two
    // variants work on identical bytes.
    std::vector<unsigned char> aes;
    std::vector<unsigned char> des;
    std::vector<unsigned char> b64_lines;  // line-broken text
    std::vector<unsigned char> b64_block;  // one line
};

// Runs an export once, outside any timing, and copies its output so that the library's buffer can
// go back at once. A failure comes out as an empty vector, which main treats as a reason to stop.
std::vector<unsigned char> lib_result(LibCipher fn, const std::vector<unsigned char> &in) {
    unsigned char *out = nullptr;
    int out_len = 0;
    std::vector<unsigned char> v;
    if (fn(kKey, in.data(), static_cast<int>(in.size()), &out, &out_len) == 0)
        v.assign(out, out + out_len);
    ssl_free_buffer(out);
    return v;
}

// The same for Base64, with the same empty result on failure. `lines` goes straight to the export:
// main passes 1 for the line-broken text and 0 for the text on one line.
std::vector<unsigned char> b64(const std::vector<unsigned char> &in, int lines) {
    char *out = nullptr;
    int out_len = 0;
    std::vector<unsigned char> v;
    if (ssl_base64_encodeEx(reinterpret_cast<const char *>(in.data()), static_cast<int>(in.size()),
                            &out, &out_len, lines) == 0)
        v.assign(out, out + out_len);
    ssl_free_buffer(out);
    return v;
}

// The registered benchmarks keep references into this map, which works because inserting into a
// std::map does not move its other elements and the static lives until the program exits. Looking
// up a size that main has not filled silently creates an empty entry; the RSA cases ask for 64 and
// 4096, so both must be among bench::sizes().
std::map<int64_t, Inputs> &inputs() {
    static std::map<int64_t, Inputs> m;
    return m;
}

void register_ciphers() {
    struct Pair {
        const char *family;
        LibCipher lib;
        const EVP_CIPHER *(*getter)();
        bool encrypt;
        const unsigned char *iv;
        // A pointer to member, so that the table can name which input a case reads before the size
        // is known; it is applied to the entry for each n below.
        std::vector<unsigned char> Inputs::*input;
    };
    const Pair pairs[] = {
        {"aes_encrypt", ssl_aes_encrypt, EVP_aes_128_cbc, true, kAesIv, &Inputs::plain},
        {"aes_decrypt", ssl_aes_decrypt, EVP_aes_128_cbc, false, kAesIv, &Inputs::aes},
        {"des_encrypt", ssl_des_encrypt, EVP_des_cbc, true, kDesIv, &Inputs::plain},
        {"des_decrypt", ssl_des_decrypt, EVP_des_cbc, false, kDesIv, &Inputs::des},
    };
    for (const Pair &p : pairs) {
        for (int64_t n : bench::sizes()) {
            const std::vector<unsigned char> &in = inputs()[n].*(p.input);
            const std::string base = std::string(p.family);
            // The lambda runs long after this function has returned, so it copies p, whose table
            // is a local array here. `in` may be captured by reference because it refers to a
            // vector inside the inputs() map, not to anything local.
            benchmark::RegisterBenchmark((base + "/lib/" + std::to_string(n)).c_str(),
                                         [p, &in](benchmark::State &s) {
                                             run_lib_cipher(s, p.lib, in);
                                         });
            benchmark::RegisterBenchmark((base + "/plain/" + std::to_string(n)).c_str(),
                                         [p, &in](benchmark::State &s) {
                                             run_plain_cipher(s, p.getter, p.encrypt, p.iv, in);
                                         });
        }
    }
}

void register_md5() {
    for (int64_t n : bench::sizes()) {
        const std::vector<unsigned char> &in = inputs()[n].plain;
        const std::string sz = std::to_string(n);
        benchmark::RegisterBenchmark(("md5/lib/" + sz).c_str(), [&in](benchmark::State &s) {
            // An MD5 digest is 16 bytes, so 32 hex digits and the terminating NUL make 33. Both
            // variants write into this caller-owned array, so unlike in the cipher loops there is
            // no buffer to release.
            char digest[33];
            int len = 0;
            for (auto _ : s) {
                ssl_md5_digest(in.data(), static_cast<int>(in.size()), digest, &len);
                benchmark::DoNotOptimize(digest);
            }
            s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(in.size()));
        });
        benchmark::RegisterBenchmark(("md5/plain/" + sz).c_str(), [&in](benchmark::State &s) {
            char digest[33];
            for (auto _ : s) {
                bench::md5_hex(in.data(), in.size(), digest);
                benchmark::DoNotOptimize(digest);
            }
            s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(in.size()));
        });
    }
}

using LibCodec = std::function<int(const char *, int, char **, int *)>;
using PlainCodec = std::function<int(const unsigned char *, int, unsigned char **, int *)>;

// Registers the two variants of one codec case. Both callables go through std::function, so the
// cost of that indirection is the same on each side, and a captureless lambda fits as well as a
// plain function. They are copied into the benchmarks, while `in` is kept by reference and has to
// stay alive until the run is over.
void register_codec(const char *family, int64_t n, const std::vector<unsigned char> &in,
                    LibCodec lib, PlainCodec plain) {
    const std::string base = std::string(family) + "/";
    const std::string sz = std::to_string(n);
    benchmark::RegisterBenchmark((base + "lib/" + sz).c_str(), [&in, lib, n](benchmark::State &s) {
        for (auto _ : s) {
            char *out = nullptr;
            int len = 0;
            if (lib(reinterpret_cast<const char *>(in.data()), static_cast<int>(in.size()), &out,
                    &len) != 0) {
                s.SkipWithError("export failed");
                break;
            }
            benchmark::DoNotOptimize(out);
            // Each variant's buffer goes back to whoever allocated it: the export's through
            // ssl_free_buffer, the plain code's through delete[]. The two must not be swapped.
            ssl_free_buffer(out);
        }
        // Counts n, the size of the binary data, and not in.size(). A decode of 64 bytes reads 88
        // characters of one-line text but is still credited with 64, which makes encode and decode
        // rates comparable.
        s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
    });
    benchmark::RegisterBenchmark((base + "plain/" + sz).c_str(),
                                 [&in, plain, n](benchmark::State &s) {
                                     for (auto _ : s) {
                                         unsigned char *out = nullptr;
                                         int len = 0;
                                         if (plain(in.data(), static_cast<int>(in.size()), &out,
                                                   &len) != 0) {
                                             s.SkipWithError("EVP failed");
                                             break;
                                         }
                                         benchmark::DoNotOptimize(out);
                                         delete[] out;
                                     }
                                     s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                 });
}

// The streaming coder and the block coder as a user calls them.
int plain_encode_lines(const unsigned char *in, int len, unsigned char **out, int *out_len) {
    // EVP_EncodeUpdate reports failure for an empty input, so len must be above zero for this to
    // succeed.
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) return -1;
    // Room for four characters per three bytes, a newline after each 48 bytes, and the last
    // newline and NUL. For 64 bytes it is 88 + 1 + 4 = 93. The coder writes 64 characters and a
    // newline for the first 48 bytes, then 24 and a newline for the other 16, which is 90, and a
    // NUL after them.
    const size_t cap = 4 * (static_cast<size_t>(len) + 2) / 3 + len / 48 + 4;
    unsigned char *buf = new unsigned char[cap];
    int u = 0, f = 0;
    EVP_EncodeInit(ctx);
    const int ok = EVP_EncodeUpdate(ctx, buf, &u, in, len);
    EVP_EncodeFinal(ctx, buf + u, &f);
    EVP_ENCODE_CTX_free(ctx);
    if (ok != 1) {
        delete[] buf;
        return -1;
    }
    *out = buf;
    *out_len = u + f;
    return 0;
}

int plain_decode_lines(const unsigned char *in, int len, unsigned char **out, int *out_len) {
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) return -1;
    // An upper bound that counts newlines as if they were data. The 90 characters of a 64-byte
    // input give 3 * 93 / 4 + 1 = 70 bytes of room for 64 bytes of output.
    unsigned char *buf = new unsigned char[3 * (static_cast<size_t>(len) + 3) / 4 + 1];
    int u = 0, f = 0;
    EVP_DecodeInit(ctx);
    // Only -1 is an error here. EVP_DecodeUpdate returns 0 when it has met the end of the data, as
    // it does after padding, and 1 when more could follow, so a test for 1 would reject good text.
    const int ok = EVP_DecodeUpdate(ctx, buf, &u, in, len) != -1 &&
                   EVP_DecodeFinal(ctx, buf + u, &f) != -1;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
        delete[] buf;
        return -1;
    }
    *out = buf;
    *out_len = u + f;
    return 0;
}

int plain_encode_block(const unsigned char *in, int len, unsigned char **out, int *out_len) {
    // EVP_EncodeBlock writes a NUL after the text but leaves it out of the length it returns. For
    // 64 bytes that is 22 groups, 88 characters, in a buffer of 89.
    unsigned char *buf = new unsigned char[4 * ((static_cast<size_t>(len) + 2) / 3) + 1];
    *out_len = EVP_EncodeBlock(buf, in, len);
    *out = buf;
    return 0;
}

int plain_decode_block(const unsigned char *in, int len, unsigned char **out, int *out_len) {
    unsigned char *buf = new unsigned char[3 * ((static_cast<size_t>(len) + 3) / 4) + 1];
    const int n = EVP_DecodeBlock(buf, in, len);
    if (n < 0) {
        delete[] buf;
        return -1;
    }
    // For 64 bytes the 88 characters decode to 66, and the two '=' at the end bring that down to
    // 64. The loop looks at the very last characters, so the text must not end in a newline, and
    // its index test keeps very short input from being read before its start.
    int pad = 0;  // the block coder counts padding as bytes
    while (pad < 2 && len - 1 - pad >= 0 && in[len - 1 - pad] == '=') ++pad;
    *out = buf;
    *out_len = n - pad;
    return 0;
}

// Pairs each export with the OpenSSL coder that does the same work: the streaming coder for text
// with line breaks, the block coder for text on one line. The lambda fixes the last argument of
// ssl_base64_encodeEx at 0 to give it the signature LibCodec expects.
void register_base64() {
    for (int64_t n : bench::sizes()) {
        Inputs &in = inputs()[n];
        register_codec("base64_encode", n, in.plain, ssl_base64_encode, plain_encode_lines);
        register_codec("base64_encode_line", n, in.plain,
                       [](const char *d, int l, char **o, int *ol) {
                           return ssl_base64_encodeEx(d, l, o, ol, 0);
                       },
                       plain_encode_block);
        register_codec("base64_decode", n, in.b64_lines, ssl_base64_decode, plain_decode_lines);
        register_codec("base64_decode_any", n, in.b64_block, ssl_base64_decodeEx,
                       plain_decode_block);
    }
}

// RSA: the exports on contexts read from PEM files against a per-call
// EVP_PKEY_CTX on the same key, block by block as the export does.
struct RsaSetup {
    bench::TempDir dir;
    // Owned by this setup but released by hand at the end of main, as are the two contexts below.
    // The plain benchmarks hold only copies of these pointers, so the release must come after the
    // run.
    EVP_PKEY *key = nullptr;
    void *pub = nullptr;
    void *priv = nullptr;
    // Ciphertexts by plaintext size. What the public context encrypted is the input for decrypting
    // with the private key, and the other way round.
    std::map<int64_t, std::vector<unsigned char>> pub_cipher, priv_cipher;
};

using PkeyInit = int (*)(EVP_PKEY_CTX *);
using PkeyOp = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

// The init and op pair decides what is done to each block. For the private-key direction that is
// sign and verify-recover: no digest is set on the context, so EVP_PKEY_sign pads and transforms
// the raw piece as it is, and verify-recover gives the piece back.
int plain_rsa(EVP_PKEY *key, PkeyInit init, PkeyOp op, int block, const unsigned char *in,
              int len, unsigned char **out, int *out_len) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The init call has to come before the padding is set, since the padding setting applies to
    // the operation that init chose. EVP_PKEY_CTX_free accepts null, so one branch serves all
    // three failures.
    if (ctx == nullptr || init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        return -1;
    }
    const int k = EVP_PKEY_get_size(key);
    // Every block yields at most k bytes, and the extra one is for a short last piece. With a
    // 2048-bit key k is 256, so encrypting 4096 bytes in pieces of 245 gives 16 + 1 blocks and
    // 4352 bytes: 16 full pieces and one of 176.
    const size_t cap = (static_cast<size_t>(len) / block + 1) * static_cast<size_t>(k);
    unsigned char *buf = new unsigned char[cap];
    size_t count = 0;
    for (int done = 0; done < len;) {
        const int piece = len - done < block ? len - done : block;
        // In and out: it goes in as the room left in buf and comes back as the bytes written. It
        // must therefore be set again for each block.
        size_t produced = cap - count;
        if (op(ctx, buf + count, &produced, in + done, static_cast<size_t>(piece)) <= 0) {
            EVP_PKEY_CTX_free(ctx);
            delete[] buf;
            return -1;
        }
        count += produced;
        done += piece;
    }
    EVP_PKEY_CTX_free(ctx);
    *out = buf;
    *out_len = static_cast<int>(count);
    return 0;
}

// The benchmarks registered here keep the key and context pointers and references into the cipher
// maps of `rsa`, so `rsa` must outlive the run.
void register_rsa(RsaSetup &rsa) {
    const int k = EVP_PKEY_get_size(rsa.key);
    struct Pair {
        const char *family;
        LibCipher lib;
        void *RsaSetup::*ctx;
        PkeyInit init;
        PkeyOp op;
        bool encrypt;
        std::map<int64_t, std::vector<unsigned char>> RsaSetup::*cipher;  // input of decrypts
    };
    const Pair pairs[] = {
        {"rsa_encrypt_public", nullptr, &RsaSetup::pub, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt,
         true, nullptr},
        {"rsa_decrypt_private", nullptr, &RsaSetup::priv, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt,
         false, &RsaSetup::pub_cipher},
        {"rsa_encrypt_private", nullptr, &RsaSetup::priv, EVP_PKEY_sign_init, EVP_PKEY_sign, true,
         nullptr},
        {"rsa_decrypt_public", nullptr, &RsaSetup::pub, EVP_PKEY_verify_recover_init,
         EVP_PKEY_verify_recover, false, &RsaSetup::priv_cipher},
    };
    for (const Pair &p : pairs) {
        for (int64_t n : {int64_t{64}, int64_t{4096}}) {
            // Both arms are lvalues of the same type, so `in` binds to the stored vector itself.
            // If one arm became a temporary or differed in constness, `in` could refer to a copy
            // that is gone by the time the lambdas run. The cipher pointer is null for the encrypt
            // cases and is not used there.
            const std::vector<unsigned char> &in =
                p.encrypt ? inputs()[n].plain : (rsa.*(p.cipher))[n];
            void *ctx = rsa.*(p.ctx);
            const bool enc = p.encrypt;
            const std::string base = std::string(p.family) + "/";
            const std::string sz = std::to_string(n);
            benchmark::RegisterBenchmark((base + "lib/" + sz).c_str(),
                                         [ctx, enc, &in, n](benchmark::State &s) {
                                             for (auto _ : s) {
                                                 unsigned char *out = nullptr;
                                                 int len = 0;
                                                 const int r =
                                                     enc ? ssl_rsa_encrypt(ctx, in.data(),
                                                                           static_cast<int>(in.size()),
                                                                           &out, &len)
                                                         : ssl_rsa_decrypt(ctx, in.data(),
                                                                           static_cast<int>(in.size()),
                                                                           &out, &len);
                                                 if (r != 0) {
                                                     s.SkipWithError("export failed");
                                                     break;
                                                 }
                                                 ssl_free_buffer(out);
                                             }
                                             s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                         });
            EVP_PKEY *key = rsa.key;
            // PKCS#1 v1.5 padding takes at least 11 bytes of a block, so a 256-byte modulus
            // carries up to 245 bytes of data. A decrypt reads whole blocks of 256.
            const int block = enc ? k - 11 : k;
            benchmark::RegisterBenchmark((base + "plain/" + sz).c_str(),
                                         [key, p, block, &in, n](benchmark::State &s) {
                                             for (auto _ : s) {
                                                 unsigned char *out = nullptr;
                                                 int len = 0;
                                                 if (plain_rsa(key, p.init, p.op, block, in.data(),
                                                               static_cast<int>(in.size()), &out,
                                                               &len) != 0) {
                                                     s.SkipWithError("EVP failed");
                                                     break;
                                                 }
                                                 delete[] out;
                                             }
                                             s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                         });
        }
    }
}

// Needs inputs() to be filled already, as it encrypts the plaintexts found there. False means that
// a key, a context or a ciphertext could not be made, and main then gives up before anything is
// registered.
bool setup_rsa(RsaSetup &rsa) {
    const std::string pub = rsa.dir.path("public.pem"), priv = rsa.dir.path("private.pem");
    rsa.key = bench::make_rsa_key_files(2048, pub, priv);
    if (rsa.key == nullptr) return false;
    rsa.pub = ssl_create_rsa_ctx(pub.c_str(), nullptr, 1);
    rsa.priv = ssl_create_rsa_ctx(priv.c_str(), nullptr, 2);
    // The expected values are the types passed at creation, 1 for the public and 2 for the private
    // context, so a context that did not come out as asked is caught before it is measured.
    if (ssl_get_rsa_type(rsa.pub) != 1 || ssl_get_rsa_type(rsa.priv) != 2) return false;
    for (int64_t n : {int64_t{64}, int64_t{4096}}) {
        const std::vector<unsigned char> &in = inputs()[n].plain;
        auto run = [&](void *ctx) {
            unsigned char *out = nullptr;
            int len = 0;
            std::vector<unsigned char> v;
            if (ssl_rsa_encrypt(ctx, in.data(), static_cast<int>(in.size()), &out, &len) == 0)
                v.assign(out, out + len);
            ssl_free_buffer(out);
            return v;
        };
        rsa.pub_cipher[n] = run(rsa.pub);
        rsa.priv_cipher[n] = run(rsa.priv);
        if (rsa.pub_cipher[n].empty() || rsa.priv_cipher[n].empty()) return false;
    }
    return true;
}

// Packets without body encryption: the export against the same bytes framed
// by hand, and the parse against reading them back by hand.
void register_packets() {
    for (int64_t n : bench::sizes()) {
        const std::vector<unsigned char> &body = inputs()[n].plain;
        const std::string sz = std::to_string(n);
        // The body and the 64 bytes the framing adds around it.
        const size_t room = static_cast<size_t>(n) + 64;
        benchmark::RegisterBenchmark(("packet_generate/lib/" + sz).c_str(),
                                     [&body, room, n](benchmark::State &s) {
                                         std::vector<unsigned char> packet(room);
                                         // The cast is there because ssl_msg holds a pointer to
                                         // mutable bytes, while the body is the shared plaintext
                                         // that other benchmarks read too.
                                         ssl_msg msg{7, const_cast<unsigned char *>(body.data()),
                                                     static_cast<int32_t>(body.size()), 0};
                                         for (auto _ : s) {
                                             // Set again in each iteration because the call gets
                                             // its address and may leave another value there; at
                                             // this point it has to state the full room.
                                             int len = static_cast<int>(room);
                                             if (ssl_generate_packet(packet.data(), &len, nullptr, 0,
                                                                     &msg) != 0) {
                                                 s.SkipWithError("export failed");
                                                 break;
                                             }
                                             benchmark::DoNotOptimize(packet.data());
                                         }
                                         s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                     });
        benchmark::RegisterBenchmark(("packet_generate/plain/" + sz).c_str(),
                                     [&body, room, n](benchmark::State &s) {
                                         std::vector<unsigned char> packet(room);
                                         uint32_t seq = 0;
                                         for (auto _ : s) {
                                             bench::frame_packet(7, ++seq, false, body.data(),
                                                                 static_cast<int>(body.size()),
                                                                 packet.data());
                                             benchmark::DoNotOptimize(packet.data());
                                         }
                                         s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                     });
        benchmark::RegisterBenchmark(("packet_parse/lib/" + sz).c_str(),
                                     [&body, room, n](benchmark::State &s) {
                                         std::vector<unsigned char> packet(room);
                                         // Framed once, before the timed loop, and by the bench's
                                         // own code, so both parse variants read the same packet
                                         // and the cost of building it is not counted.
                                         bench::frame_packet(7, 1, false, body.data(),
                                                             static_cast<int>(body.size()),
                                                             packet.data());
                                         std::vector<unsigned char> out(body.size());
                                         for (auto _ : s) {
                                             ssl_msg msg{0, out.data(), static_cast<int32_t>(out.size()), 0};
                                             if (ssl_parse_packet(packet.data(), static_cast<int>(room),
                                                                  nullptr, 0, &msg) != 0) {
                                                 s.SkipWithError("export failed");
                                                 break;
                                             }
                                             benchmark::DoNotOptimize(out.data());
                                         }
                                         s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                     });
        benchmark::RegisterBenchmark(("packet_parse/plain/" + sz).c_str(),
                                     [&body, room, n](benchmark::State &s) {
                                         std::vector<unsigned char> packet(room);
                                         bench::frame_packet(7, 1, false, body.data(),
                                                             static_cast<int>(body.size()),
                                                             packet.data());
                                         std::vector<unsigned char> out(body.size());
                                         for (auto _ : s) {
                                             const unsigned char *p = packet.data();
                                             const uint32_t len = bench::read_be32(p + 24);
                                             // The order of the length tests matters. Bounding len
                                             // by out.size() first keeps the 32-bit sum len + 64
                                             // from wrapping round for a huge value. For a 64-byte
                                             // body, 64 + 64 equals the room of 128, which passes.
                                             if (bench::read_be32(p) != bench::kMagic ||
                                                 len > out.size() || len + 64 > room) {
                                                 s.SkipWithError("bad packet");
                                                 break;
                                             }
                                             std::memcpy(out.data(), p + bench::kHead, len);
                                             benchmark::DoNotOptimize(out.data());
                                         }
                                         s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * n);
                                     });
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The plain DES code needs the legacy provider in the default context,
    // as a user's program would load it.
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // without this line AES, MD5 and RSA would be missing from the plain code.
    OSSL_PROVIDER_load(nullptr, "default");
    bench::Library lib;
    // Must come before the RSA setup and the registrations, which read these vectors or bind
    // references to them.
    for (int64_t n : bench::sizes()) {
        Inputs &in = inputs()[n];
        in.plain = bench::pattern(static_cast<size_t>(n));
        in.aes = lib_result(ssl_aes_encrypt, in.plain);
        in.des = lib_result(ssl_des_encrypt, in.plain);
        in.b64_lines = b64(in.plain, 1);
        in.b64_block = b64(in.plain, 0);
        if (in.aes.empty() || in.des.empty() || in.b64_lines.empty() || in.b64_block.empty()) {
            std::fprintf(stderr, "cannot prepare inputs\n");
            return 1;
        }
    }
    // A local of main, so that it is still alive while the registered benchmarks run.
    RsaSetup rsa;
    if (!setup_rsa(rsa)) {
        std::fprintf(stderr, "cannot prepare RSA keys\n");
        return 1;
    }
    register_ciphers();
    register_md5();
    register_base64();
    register_rsa(rsa);
    register_packets();

    // Takes the benchmark flags it knows out of argv, so whatever is left afterwards is an
    // argument nobody understood and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only after the run, since the registered RSA benchmarks use these contexts and the key.
    ssl_destory_rsa_ctx(rsa.pub);
    ssl_destory_rsa_ctx(rsa.priv);
    EVP_PKEY_free(rsa.key);
    return 0;
}
