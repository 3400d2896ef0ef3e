// SSLKEYLOGFILE: when the variable names a file, every TLS context the
// library makes appends its connections' secrets to it in the NSS key log
// format, so that a capture can be decrypted (Wireshark's tls.keylog_file).
// Off unless the variable is set.
#pragma once

#include <openssl/ssl.h>

namespace sw {

// Reads SSLKEYLOGFILE and opens its file as ZRT_OpenKeyLog does (owner-only,
// appending, no link, a FIFO only with a reader); a file that cannot be
// opened or is refused gives one ERROR line and no key log. Called by the
// first ssl_init, under its lock.
void key_log_read_settings();

// Closes the file; contexts still alive write nothing from here on. Called
// by the last ssl_uninit.
void stop_key_log();

// Makes ctx's connections log their secrets while the file is open.
void key_log_attach(SSL_CTX *ctx);

}  // namespace sw
