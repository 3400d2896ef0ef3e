/*
 * Gives the benchmarks repeatable input bytes, RSA key files, a scratch folder, hand-built packets
 * and latency counters. frame_packet gets its trailing digest from md5_hex, and report_exchanges
 * takes one thread's samples and reads its figures through quantile. What lasts between calls is
 * kept in the objects the caller holds.
 */
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ftw.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "sealwire.h"

namespace bench {

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so every run gives the same bytes. The top byte
        // is used because the low bits of such a generator repeat after very few steps.
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

Library::Library() { ssl_init(); }
Library::~Library() { ssl_uninit(); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/sealwire-bench-XXXXXX";
    const char *d = mkdtemp(tmpl);
    // If no folder can be made, paths fall back to /tmp itself; the destructor recognises that
    // value and deletes nothing.
    dir_ = d != nullptr ? d : "/tmp";
}

TempDir::~TempDir() {
    if (dir_ == "/tmp") return;
    // FTW_DEPTH visits the contents before their folder, since remove fails on a folder that is
    // not empty. FTW_PHYS keeps the walk from following symbolic links.
    nftw(
        dir_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

EVP_PKEY *make_rsa_key_files(int bits, const std::string &public_file,
                             const std::string &private_file) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr) return nullptr;
    FILE *pub = std::fopen(public_file.c_str(), "w");
    FILE *priv = std::fopen(private_file.c_str(), "w");
    bool ok = pub != nullptr && priv != nullptr && PEM_write_PUBKEY(pub, key) == 1 &&
              PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (pub != nullptr) std::fclose(pub);
    if (priv != nullptr) std::fclose(priv);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

uint32_t read_be32(const unsigned char *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return ntohl(w);
}

void md5_hex(const unsigned char *data, size_t len, char out[33]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, md, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n && i < 16; ++i) {
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 15];
    }
    out[32] = '\0';
}

void frame_packet(uint32_t cmd, uint32_t seq, bool encrypted, const unsigned char *body,
                  int len, unsigned char *out) {
    // The body length is the seventh word, at offset 24, where the echo server reads it. A 64-byte
    // body makes a packet of 32 + 64 + 32 = 128 bytes.
    const uint32_t words[8] = {kMagic, kVersion, seq, 0, cmd, encrypted ? 0xFFFFFFFFu : 0u,
                               static_cast<uint32_t>(len), 0};
    for (int i = 0; i < 8; ++i) {
        const uint32_t w = htonl(words[i]);
        std::memcpy(out + 4 * i, &w, 4);
    }
    std::memcpy(out + kHead, body, static_cast<size_t>(len));
    char hex[33];
    md5_hex(body, static_cast<size_t>(len), hex);
    std::memcpy(out + kHead + len, hex, 32);
}

double Latencies::quantile(double q) {
    if (us_.empty()) return 0;
    size_t i = static_cast<size_t>(static_cast<double>(us_.size()) * q);
    if (i >= us_.size()) i = us_.size() - 1;
    auto at = us_.begin() + static_cast<std::ptrdiff_t>(i);
    // Places only the element of rank i and reorders the samples, so their order of arrival is
    // lost. Four samples with q = 0.5 give i = 2, the third smallest.
    std::nth_element(us_.begin(), at, us_.end());
    return *at;
}

double Latencies::total() const {
    double sum = 0;
    for (double us : us_) sum += us;
    return sum;
}

void report_exchanges(benchmark::State &state, Latencies &lat) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["median_us"] = benchmark::Counter(lat.median(), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(lat.quantile(0.99), benchmark::Counter::kAvgThreads);
}

}  // namespace bench
