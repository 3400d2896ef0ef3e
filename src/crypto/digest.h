// MD5 of a buffer as 32 lowercase hexadecimal characters: the one digest
// behind ssl_md5_digest and the message codec's digest text.
#pragma once

namespace sw {

constexpr int kMd5HexLen = 32;

// Writes the hex text and a zero byte into text. False on an OpenSSL
// failure, with its line logged under log_fn.
bool md5_hex(const unsigned char *data, int data_len, char (&text)[kMd5HexLen + 1],
             const char *log_fn);

}  // namespace sw
