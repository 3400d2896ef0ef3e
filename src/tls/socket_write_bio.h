// A write-only BIO over a caller's socket that never raises SIGPIPE.
#pragma once

#include <openssl/bio.h>

namespace sw {

// A BIO that writes to sock with send(MSG_NOSIGNAL) and does not close it;
// null when it cannot be made (or where plain socket writes never signal,
// in which case the caller keeps OpenSSL's own socket BIO).
BIO *new_socket_write_bio(int sock);

// True where new_socket_write_bio is needed and available.
bool socket_write_bio_needed();

}  // namespace sw
