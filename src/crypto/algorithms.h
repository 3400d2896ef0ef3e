// The algorithms the buffer exports use, fetched once from the library's own
// OpenSSL library context (default and legacy providers). Single DES lives
// in the legacy provider; loading it into a private context leaves the host
// process's provider set alone, and fetching once avoids the implicit fetch
// that OpenSSL 3 would do on every init call.
#pragma once

#include <openssl/evp.h>

namespace sw {

// Null when the algorithm is unavailable (for example a missing legacy
// provider module, or no memory at the moment: the next call tries again).
// Safe from any thread, before ssl_init and after the last ssl_uninit: the
// context is made at first use and kept to process end.
const EVP_CIPHER *cipher_des_cbc();
const EVP_CIPHER *cipher_aes_128_cbc();
const EVP_MD *digest_md5();
const EVP_MD *digest_sha256();  // the exchange's public-key pins

}  // namespace sw
