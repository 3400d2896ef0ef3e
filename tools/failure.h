// Why an operation of the tool failed, in one line that also says what to
// do, worked out from the input, the options, the library's result and the
// log lines of the call.
#pragma once

#include "commands.h"
#include "library_call.h"

#include <string>
#include <utility>

namespace tool {

struct Reason {
    Reason(std::string t, std::string h = "", std::string l = "")
        : text(std::move(t)), hint(std::move(h)), library(std::move(l)) {}
    std::string text;     // "the packet's body is AES-encrypted: give --key"
    std::string hint;     // a piece of the library's line that explains it ("" any)
    std::string library;  // the library's detail text, shown instead of a log line
};

// The reason line, then the library's explaining line, then `detail`
// (each line of it) when given. Returns kExitFailed.
int report_failure(const char *command, const Reason &why, const LibraryOutput &library,
                   const std::string &detail = "");

struct DetailError {
    int code = 0, ssl = 0, system = 0;
};

Reason why_send_failed(int rc, const SendOptions &o, size_t body_len, const DetailError &d,
                       const LibraryOutput &library);
Reason why_packet_gen_failed(int rc, size_t body_len);
Reason why_packet_parse_failed(int rc, const std::string &packet, bool have_key);
Reason why_cipher_failed(const CipherOptions &o, size_t input_len);
Reason why_rsa_key_failed(const CipherOptions &o, const LibraryOutput &library);
Reason why_b64_failed(bool lines, const std::string &input);
// serve --tls: why the certificate and key files were refused.
Reason why_tls_files_refused(const std::string &cert, const std::string &key,
                             const LibraryOutput &library);

}  // namespace tool
