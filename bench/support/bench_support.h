// Helpers shared by the benchmarks: inputs, the plain code a user would write
// in place of the library (framing, key files), and per-call latency figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

namespace bench {

// The sizes every size-dependent family is measured at.
inline const std::vector<int64_t> &sizes() {
    static const std::vector<int64_t> s{64, 4096, 65536, 1 << 20};
    return s;
}

// n bytes of a fixed, non-trivial pattern.
std::vector<unsigned char> pattern(size_t n);

// ssl_init for the life of the object.
class Library {
public:
    Library();
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// A temporary folder removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A fresh RSA key of `bits`, written as PEM: the public key (SubjectPublicKeyInfo)
// and the private key (PKCS#8). Null on failure; the caller frees the key.
EVP_PKEY *make_rsa_key_files(int bits, const std::string &public_file,
                             const std::string &private_file);

// Hand-written framing, as a user without the library would write it: the
// 32-byte head (big-endian words), the body, and its MD5 as lowercase hex.
constexpr uint32_t kMagic = 0x9EBAACE9u;
constexpr uint32_t kVersion = 0x01000000u;
constexpr int kHead = 32;
// Writes head + body + digest into out (room for len + 64 bytes).
void frame_packet(uint32_t cmd, uint32_t seq, bool encrypted, const unsigned char *body,
                  int len, unsigned char *out);
uint32_t read_be32(const unsigned char *p);
void md5_hex(const unsigned char *data, size_t len, char out[33]);

// Latencies of single calls; the median and the 99th percentile go into
// counters.
class Latencies {
public:
    explicit Latencies(size_t reserve = 4096) { us_.reserve(reserve); }
    void add(std::chrono::steady_clock::duration d) {
        us_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    // The q-quantile (0.5: the median) in microseconds; 0 when empty.
    double quantile(double q);
    double median() { return quantile(0.5); }
    // The sum of every latency, in microseconds.
    double total() const;
    size_t count() const { return us_.size(); }
    void append(const Latencies &other) { us_.insert(us_.end(), other.us_.begin(), other.us_.end()); }
    void clear() { us_.clear(); }

private:
    std::vector<double> us_;
};

// Sets the counters every exchange benchmark reports: exchanges/s (items),
// the median and the 99th-percentile latency of one exchange in microseconds
// (with several threads, the mean of the threads' figures).
void report_exchanges(benchmark::State &state, Latencies &lat);

}  // namespace bench
