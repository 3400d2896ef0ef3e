/*
 * Turns the failure of a command into a sentence the user can act on, and prints it. The why_
 * functions work back from what a failure leaves behind: the result code, the detail error, the
 * library's text, the options and, for packets, ciphers, keys and Base64, the input or files
 * themselves. They test specific causes before general ones, so the order of the tests decides the
 * answer. A reason may carry a hint, with which report_failure asks the library output for a line
 * to print under the sentence. Several tests match the library's wording, so a reworded library
 * message falls through to a more general answer.
 */
#include "failure.h"

#include "common.h"

#include <sealwire.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tool {

namespace {

// Compared with the packet's first four bytes as be32 reads them. The refusal in
// why_packet_parse_failed spells the same bytes out as text, so the two change together.
constexpr uint32_t kMagic = 0x9EBAACE9u;
// The limit is on the body as it travels, after any encryption. The SSL_TCP_ERR_HEAD sentence
// writes 1048576 out by itself and does not follow this constant.
constexpr uint32_t kMaxBody = 1048576;  // what a receiver takes
// Bytes before the body. A whole packet has 32 more after the body, hence the 64 in
// why_packet_parse_failed.
constexpr size_t kHead = 32;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result at 1023 characters without saying so. Sentences that hold file names or library
// text are therefore joined as std::string instead.
std::string format(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// Length after padding to 16-byte blocks, where at least one byte of padding is added: 15 bytes
// become 16, but 16 become 32 and an empty input 16.
size_t aes_length(size_t len) { return (len / 16 + 1) * 16; }

// Starts with a space, so callers append it straight to a word: -2 gives " (-2)".
std::string code_text(int rc) { return " (" + std::to_string(rc) + ")"; }

bool has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// A file that cannot be opened reads as "", so the marker searches that follow find nothing and
// the caller answers as for a file without PEM text.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether the file holds a key (private or public as asked) that is not
// RSA: read here, not from the library's lines.
bool holds_key_not_rsa(const std::string &path, bool want_private, const char *pass) {
    // A file that cannot be opened or parsed answers false, the same as an RSA key, so only true
    // says something definite.
    BIO *in = BIO_new_file(path.c_str(), "r");
    if (in == nullptr) return false;
    // With no callback given, OpenSSL takes the last argument as the pass phrase. Passing ""
    // rather than null keeps it from prompting on the terminal for an encrypted key.
    EVP_PKEY *key = want_private ? PEM_read_bio_PrivateKey(in, nullptr, nullptr,
                                                           const_cast<char *>(pass ? pass : ""))
                                 : PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // A failed PEM read leaves entries in the thread's OpenSSL error queue; clearing them keeps
    // this probe from showing up in a later reading of the queue.
    ERR_clear_error();
    const bool other = key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    return other;
}

// What a failed step of the exchange was waiting for when it ran out of
// time; "" when it did not time out.
std::string awaited(const DetailError &d) {
    // Either sign is enough: a system error of ETIMEDOUT in whichever step, or the wait code by
    // itself, which the switch below words as the reply.
    if (d.system != ETIMEDOUT && d.code != SSL_DETAIL_WAIT) return "";
    switch (d.code) {
    case SSL_DETAIL_CONNECT: return "the TCP connection";
    case SSL_DETAIL_HANDSHAKE: return "the TLS handshake";
    default: return "the reply";
    }
}

// The policy's refusal in a handshake's detail text ("TLS handshake with
// ip:port: <refusal>"), "" when the handshake failed by itself.
std::string policy_refusal(const std::string &text) {
    // rfind with position 0 tests only the start of the text. The search for colon and space
    // passes over the colon inside ip:port, which has no space after it, and stops at the one
    // before the refusal.
    const size_t colon = text.rfind("TLS handshake with ", 0) == 0 ? text.find(": ") : 0;
    // A colon of 0 means the prefix is absent and npos that nothing follows it; in both cases the
    // whole text is searched.
    const std::string rest = colon != std::string::npos && colon > 0 ? text.substr(colon + 2) : text;
    // These phrases are the library's and OpenSSL's wording. If one no longer matches, the refusal
    // is reported as a time-out, an alert or a plain handshake failure, whichever test in
    // why_send_failed fits next.
    if (has(rest, "certificate verify failed") || has(rest, "matches no") ||
        has(rest, "no pin for") || has(rest, "server sent no certificate"))
        return rest;
    return "";
}

// Ends in a space on purpose: the milliseconds are read from the character right after it.
constexpr const char *kDeadlineRanOut = "the exchange deadline of ";
constexpr const char *kSendingTo = "sending the request to ";

// The library's own words after the step's prefix ("sending the request to
// ip:port: "), or all of the text when it has none.
std::string after_prefix(const std::string &text, const char *prefix) {
    if (text.rfind(prefix, 0) != 0) return text;
    const size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

// A -3: what the send waited for and what it saw, from the detail error and
// the detail text: bytes still taken but below the least rate, none taken
// for a whole time-out, or the connection reset or failed.
Reason why_request_not_sent(const SendOptions &o, const DetailError &d, const std::string &text,
                            const std::string &where) {
    // Tested before the time-out, because a send stopped for its low rate may carry ETIMEDOUT too,
    // and the next answer would then say that the device took nothing at all.
    if (has(text, "less than SEALWIRE_MIN_RATE"))
        return {"sending the request to " + where + " went too slowly (-3): " +
                    after_prefix(text, kSendingTo) +
                    "; the device was reading, slower than that: a slow link needs a lower "
                    "SEALWIRE_MIN_RATE (0 checks no rate)",
                ""};
    if (d.system == ETIMEDOUT || d.code == SSL_DETAIL_WAIT)
        return {"timed out after " + std::to_string(o.timeout_ms) +
                    " ms sending the request to " + where +
                    " (-3): the device took none of it for the whole time-out (it stopped "
                    "reading); a busy one needs a longer --timeout",
                ""};
    // Both errors mean that the peer ended the connection under the write: ECONNRESET when its
    // reset is seen, EPIPE when writing goes on after that.
    if (d.system == ECONNRESET || d.system == EPIPE)
        return {"the device at " + where + " reset the connection while the request was being "
                "sent (-3): it dropped the request; its log says why",
                ""};
    // A system error of 0 would be worded as success by strerror, so it is left out.
    return {"the request could not be sent to " + where + " (-3)" +
                (d.system != 0 ? std::string(": ") + std::strerror(d.system) : std::string()),
            ""};
}

// SEALWIRE_EXCHANGE_DEADLINE ended the call: the step comes from the text's
// prefix, which names the step that was running.
Reason why_deadline_ran_out(int rc, const std::string &text, const std::string &where) {
    // The text must contain the deadline phrase, as why_send_failed has checked; otherwise npos
    // plus the length would wrap to a small, meaningless offset. From "the exchange deadline of
    // 5000 ms" this takes "5000", up to the next space.
    const size_t at = text.find(kDeadlineRanOut) + std::strlen(kDeadlineRanOut);
    const std::string ms = text.substr(at, text.find(' ', at) - at);
    // The first match wins, and a text that names no known step still gets an answer, "in the
    // exchange with".
    const char *step = has(text, "TLS handshake with ")                ? "during the TLS handshake with "
                       : text.rfind(kSendingTo, 0) == 0               ? "while sending the request to "
                       : has(text, "waiting for the reply from ")      ? "while waiting for the reply from "
                       : has(text, "receiving the rest of the reply ") ? "while receiving the reply from "
                                                                        : "in the exchange with ";
    return {"the exchange deadline of " + ms + " ms (SEALWIRE_EXCHANGE_DEADLINE) ran out " + step +
                where + code_text(rc) +
                ": a slow device or link needs a longer SEALWIRE_EXCHANGE_DEADLINE",
            ""};
}

}  // namespace

// Prints the sentence, then at most one library line, then the detail. It returns kExitFailed
// whatever the reason, so a command can return the call itself; the finer statuses of send come
// from send_exit_status.
int report_failure(const char *command, const Reason &why, const LibraryOutput &library,
                   const std::string &detail) {
    message("sealwire %s: %s", command, why.text.c_str());
    // A library line already set in the reason wins over one looked up by its hint.
    const std::string line = !why.library.empty() ? why.library : library.explaining_line(why.hint);
    if (!line.empty()) message("sealwire %s: library: %s", command, line.c_str());
    // The detail may hold several lines. Each one gets the command's prefix, and blank ones are
    // dropped.
    std::istringstream lines(detail);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) message("sealwire %s: %s", command, l.c_str());
    return kExitFailed;
}

// Decides by the exchange deadline first, then by rc, and for a failed connect by the detail code.
// The detail error and the library text must come from the same failed call, since the tests
// combine them.
Reason why_send_failed(int rc, const SendOptions &o, size_t body_len, const DetailError &d,
                       const LibraryOutput &library) {
    const std::string where = o.ip + ":" + std::to_string(o.port);
    const std::string &text = library.detail_text;
    // The limit applies to the encrypted length. With AES a body of 1048575 bytes pads to 1048576
    // and still fits, while one of 1048576 grows to 1048592 and is too big.
    const size_t wire_len = o.aes ? aes_length(body_len) : body_len;
    const bool too_big = wire_len > kMaxBody;
    // Empty when the step did not time out. The sentence built from it next is then incomplete, so
    // it may be used only after testing that this is not empty.
    const std::string waited_for = awaited(d);
    const std::string timed_out = "timed out after " + std::to_string(o.timeout_ms) +
                                  " ms waiting for " + waited_for;
    // The deadline of the whole call, in whichever step it ran out.
    if (has(text, kDeadlineRanOut)) return why_deadline_ran_out(rc, text, where);
    // The deadline is tested before this switch because it can end the call in different steps,
    // and so under different result codes.
    switch (rc) {
    case SSL_TCP_ERR_PARAM:
        if (body_len == 0)
            return {"the request body is empty" + code_text(rc) +
                        ": a packet carries at least one byte (give --data, --file or standard "
                        "input)",
                    "parameter error"};
        return {"the library refused an argument of the exchange" + code_text(rc), ""};
    case SSL_TCP_ERR_CONNECT:
        // A setting of the server check that the library does not take.
        if (d.code == SSL_DETAIL_TLS_ALLOC && text.rfind("SEALWIRE_", 0) == 0)
            return {"a TLS setting is not valid: " + text +
                        ": correct it (or --verify/--ca/--pin) or unset it",
                    ""};
        // The order matters: a policy refusal comes first, then a time-out, then an alert about
        // the host's certificate. Only what is left gets the general question about --tls.
        if (d.code == SSL_DETAIL_HANDSHAKE) {
            // An authentication policy that refused the server.
            const std::string trust = policy_refusal(text);
            if (!trust.empty())
                return {"server certificate not trusted: " + trust +
                            ": check --ca/--pin (or SEALWIRE_TLS_CA_FILE, SEALWIRE_TLS_PIN) "
                            "against the server's certificate",
                        ""};
            if (!waited_for.empty())
                return {timed_out + " with " + where + code_text(rc) +
                            ": does the server run with --tls? A slow one needs a longer "
                            "--timeout",
                        "SSL_connect failed"};
            // The device's alert after the handshake (TLS 1.3) or during it.
            if (text.find("alert certificate required") != std::string::npos ||
                text.find("alert bad certificate") != std::string::npos ||
                text.find("alert unknown ca") != std::string::npos)
                return {"the device at " + where + " refused the host's certificate" +
                            code_text(rc) + ": give --client-cert/--client-key of a CA it trusts",
                        "SSL_connect failed"};
            return {"the TLS handshake with " + where + " failed" + code_text(rc) +
                        ": does the server run with --tls?",
                    "SSL_connect failed"};
        }
        // The hint is the same for the three answers below; only the system error tells them
        // apart.
        if (d.code == SSL_DETAIL_CONNECT) {
            if (d.system == ECONNREFUSED)
                return {"nothing accepts connections at " + where + " (connection refused" +
                            ", -2): is the server running, and is --port right?",
                        "connect server or dev failed"};
            // A system error of 0 or EINPROGRESS counts as a time-out here, as it does in
            // send_exit_status. Keep the two alike, or the sentence and the exit status will
            // disagree.
            if (d.system == ETIMEDOUT || d.system == 0 || d.system == EINPROGRESS)
                return {"timed out after " + std::to_string(o.timeout_ms) +
                            " ms waiting for the TCP connection to " + where + code_text(rc) +
                            ": is --ip right and the device reachable? A slow network needs a "
                            "longer --timeout",
                        "connect server or dev failed"};
            return {"cannot connect to " + where + " (" + std::strerror(d.system) + ", -2)",
                    "connect server or dev failed"};
        }
        // Reached by the detail codes not handled above, such as SSL_DETAIL_SOCKET, or a TLS
        // set-up failure whose text does not start with a setting's name.
        return {"TLS or the socket could not be set up for " + where + code_text(rc), ""};
    // An oversized body can end in any of these three results, depending on when the receiver
    // stops reading, so the size is looked at before the results are told apart.
    case SSL_TCP_ERR_SEND:
    case SSL_TCP_ERR_CLOSED:
    case SSL_TCP_ERR_TIMEOUT:
        // A receiver refuses a longer body from the head and stops reading.
        if (too_big)
            return {format("body is %zu bytes%s; the reference server takes at most %u",
                           body_len,
                           o.aes ? format(" (%zu encrypted)", wire_len).c_str() : "", kMaxBody),
                    ""};
        if (rc == SSL_TCP_ERR_SEND) return why_request_not_sent(o, d, text, where);
        if (rc == SSL_TCP_ERR_CLOSED)
            return {"the server closed the connection without a reply" + code_text(rc) + ": " +
                        (o.aes ? "it could not read the request; does it use the same --key?"
                               : o.tls ? "its log says why"
                                       : "does it expect --tls, or --aes with a key? Its log "
                                         "says why"),
                    "disconnected"};
        // Only SSL_TCP_ERR_TIMEOUT gets here; the other two results have returned above.
        return {"timed out after " + std::to_string(o.timeout_ms) + " ms waiting for the reply" +
                    code_text(rc) + ": is this the device's port? A slow device needs a longer "
                    "--timeout",
                "timeout"};
    case SSL_TCP_ERR_NOMEM:
        return {"out of memory for the request or the reply" + code_text(rc), ""};
    case SSL_TCP_ERR_ENCODE:
        return {"the request body could not be encoded" + code_text(rc), ""};
    case SSL_TCP_ERR_DECODE:
        // Without a key the reply was never going to be decoded, so the user is asked for one
        // rather than told that theirs is wrong.
        if (o.key.empty())
            return {"the reply's body is AES-encrypted" + code_text(rc) + ": give --key",
                    "key parameter error"};
        return {"reply body does not decrypt with this key" + code_text(rc) + ": wrong --key?",
                "EVP_Decrypt"};
    case SSL_TCP_ERR_HEAD:
        return {"the reply is not a packet of this format" + code_text(rc) +
                    " (bad magic or a body over 1048576 bytes): is --port the device's?",
                "Rsp Head"};
    case SSL_TCP_ERR_ROOM:
        return {format("the reply's body is longer than the %u bytes this command takes (-13)",
                       kMaxBody),
                ""};
    default:
        return {"the exchange failed" + code_text(rc), ""};
    }
}

// An empty body is tested by its length, not by rc, so the advice is the same whichever code the
// library gives for it.
Reason why_packet_gen_failed(int rc, size_t body_len) {
    if (body_len == 0)
        return {"the body is empty: a packet carries at least one byte (give --data, --file or "
                "standard input)",
                "parameter error"};
    return {"the library could not build the packet" + code_text(rc), ""};
}

// Finds the cause by checking the packet's bytes again, in the order head, magic, length,
// encryption; rc appears only in the last answer. Each test makes the next one possible: the size
// test guards the reads at offsets 0, 20 and 24, and the magic test shows that those fields mean
// anything.
Reason why_packet_parse_failed(int rc, const std::string &packet, bool have_key) {
    const auto *p = reinterpret_cast<const unsigned char *>(packet.data());
    const size_t n = packet.size();
    if (n == 0) return {"no packet: the input is empty", ""};
    if (n < kHead)
        return {format("packet is truncated: %zu bytes, shorter than its %zu-byte head", n, kHead),
                "truncated"};
    if (be32(p) != kMagic)
        return {format("not a packet: it starts with %02x %02x %02x %02x, not the magic "
                       "9e ba ac e9",
                       p[0], p[1], p[2], p[3]),
                "Rsp Head"};
    const uint32_t len = be32(p + 24);
    if (len > kMaxBody)
        return {format("the head says the body is %u bytes; a receiver takes at most %u", len,
                       kMaxBody),
                "Rsp Head"};
    // Head, body and digest together: a length of 16 needs 80 bytes. Bytes beyond that are not
    // objected to.
    if (n < static_cast<size_t>(len) + 64)
        return {format("packet is truncated: %zu bytes, its head says %zu", n,
                       static_cast<size_t>(len) + 64),
                "truncated"};
    if (len == 0) return {"the head says the body is empty (len 0): there is nothing to decode",
                          "parameter error"};
    // All ones in this field mark an encrypted body. A missing key is reported before a bad
    // length, and only a body of whole blocks is blamed on the key: 40 bytes leave 8 over and
    // count as damaged, 48 pass.
    if (be32(p + 20) == 0xFFFFFFFFu) {
        if (!have_key) return {"the packet's body is AES-encrypted: give --key", "key parameter"};
        if (len % 16 != 0)
            return {format("the AES body is %u bytes, not whole 16-byte blocks: damaged?", len),
                    "EVP_Decrypt"};
        return {"the body does not decrypt with this key: wrong --key?", "EVP_Decrypt"};
    }
    return {"the library refused the packet" + code_text(rc), ""};
}

Reason why_cipher_failed(const CipherOptions &o, size_t input_len) {
    if (input_len == 0)
        return {std::string("the input is empty: nothing to ") +
                    (o.decrypt ? "decrypt" : "encrypt"),
                "parameter error"};
    // Answered before the block test, because RSA blocks are as long as the key's modulus and not
    // a fixed 8 or 16 bytes.
    if (o.cipher == "rsa")
        return {!o.decrypt ? "the RSA operation failed"
                : o.type == SSL_RSA_PUBLIC
                    ? "the input does not decrypt with this public key (blocks of the key's "
                      "size, as enc with its private key wrote them): wrong --pem?"
                    : "the input does not decrypt with this private key (blocks of the key's "
                      "size, as enc with its public key wrote them): wrong --pem?",
                ""};
    // Ciphers other than des are measured in 16-byte blocks. An input of 24 bytes is whole for des
    // but leaves 8 over for the others.
    const size_t block = o.cipher == "des" ? 8 : 16;
    if (o.decrypt && input_len % block != 0)
        return {format("the input is %zu bytes, not whole %zu-byte blocks: not %s ciphertext, or "
                       "cut short",
                       input_len, block, o.cipher.c_str()),
                "EVP_Decrypt"};
    if (o.decrypt) return {"the input does not decrypt with this key: wrong --key?", "EVP_Decrypt"};
    return {"the " + o.cipher + " encryption failed", ""};
}

// Judges the key file by its PEM markers first and parses it only when they look right for the
// requested type.
Reason why_rsa_key_failed(const CipherOptions &o, const LibraryOutput &) {
    const std::string pem = read_text(o.pem);
    // Matching the end of the marker covers the plain, "RSA" and "ENCRYPTED" forms alike.
    const bool is_private = has(pem, "PRIVATE KEY-----");
    const bool is_public = has(pem, "PUBLIC KEY-----");
    // PKCS#8 says so in its BEGIN line. The older form keeps its ordinary BEGIN line and has a
    // "Proc-Type: 4,ENCRYPTED" header instead, so both are searched for.
    const bool encrypted = has(pem, "BEGIN ENCRYPTED PRIVATE KEY") || has(pem, "4,ENCRYPTED");
    if (!has(pem, "-----BEGIN "))
        return {o.pem + " is not a PEM file (no -----BEGIN line)", ""};
    if (o.type == SSL_RSA_PRIVATE) {
        if (!is_private)
            return {o.pem + " holds no private key" + (is_public ? " (a public one)" : "") +
                        ": --type 2 needs the private key, --type 1 takes a public one",
                    ""};
        if (encrypted && !o.pass)
            return {"the key file is encrypted: give --pass or SEALWIRE_PASS", "bad password read"};
        if (encrypted) return {"the pass phrase does not open the key file: check --pass or SEALWIRE_PASS",
                               "bad decrypt"};
    } else if (!is_public) {
        return {o.pem + " holds no public key" + (is_private ? " (a private one)" : "") +
                    ": give --type 2 for a private key, or its public half (openssl pkey -pubout)",
                "no start line"};
    }
    // An encrypted private key has been answered above, so a private key parsed here needs no pass
    // phrase.
    if (holds_key_not_rsa(o.pem, o.type == SSL_RSA_PRIVATE, o.pass ? o.pass->c_str() : nullptr))
        return {o.pem + " holds a key that is not RSA", "expecting an rsa key"};
    return {std::string("no ") + (o.type == SSL_RSA_PUBLIC ? "public" : "private") +
                " key could be read from " + o.pem,
            ""};
}

// With lines set there is one answer for every cause. Otherwise the characters are counted to tell
// apart an empty text, too much padding, a misplaced '=' and a text cut short.
Reason why_b64_failed(bool lines, const std::string &input) {
    if (lines)
        return {"the input is not Base64 text in lines (characters outside A-Z a-z 0-9 + / =, or "
                "text after the end): try without --lines",
                "EVP_Decode"};
    size_t letters = 0, pad = 0;
    // The unsigned type matters: isalnum is undefined for negative values, which bytes above 127
    // would be where char is signed.
    for (unsigned char c : input) {
        // Other characters, line ends among them, are skipped and not counted. A letter resets
        // pad, so at the end it holds only the trailing '=': "AB==" leaves 2, "AB=C" leaves 0.
        if (std::isalnum(c) || c == '+' || c == '/') {
            ++letters;
            pad = 0;
        } else if (c == '=') {
            ++letters;
            ++pad;
        }
    }
    if (letters == 0) return {"the input holds no Base64 characters", ""};
    if (pad > 2) return {format("the text ends in %zu '=': Base64 text ends in at most 2", pad), ""};
    // The '=' count as characters too. "AB=C" has 4 and ends here, while "ABCDE" has 5 and is
    // reported as cut short.
    if (letters % 4 == 0) return {"the text is not well-formed Base64 ('=' inside it?)", ""};
    return {format("%zu Base64 characters, not a multiple of 4: cut short?", letters), ""};
}

// Reads both files for their markers before turning to the library's errors, so that swapped files
// are named as such.
Reason why_tls_files_refused(const std::string &cert, const std::string &key,
                             const LibraryOutput &library) {
    const std::string cert_pem = read_text(cert), key_pem = read_text(key);
    if (!has(cert_pem, "-----BEGIN CERTIFICATE-----"))
        return {"--cert " + cert + " holds no PEM certificate" +
                    (has(cert_pem, "PRIVATE KEY-----") ? " but a key: --cert and --cert-key swapped?"
                                                       : ""),
                "no start line"};
    if (!has(key_pem, "PRIVATE KEY-----"))
        return {"--cert-key " + key + " holds no private key" +
                    (has(key_pem, "BEGIN CERTIFICATE") ? " but a certificate: swapped?" : ""),
                "no start line"};
    // Both encrypted forms also contain "PRIVATE KEY-----", so they pass the test above and have
    // to be caught here.
    if (has(key_pem, "BEGIN ENCRYPTED PRIVATE KEY") || has(key_pem, "4,ENCRYPTED"))
        return {"--cert-key " + key + " is encrypted, and serve asks for no pass phrase: write it "
                "unencrypted (openssl pkey -in " + key + " -out plain-key.pem) or make a new pair "
                "with sealwire cert",
                "bad password read"};
    // The files' text cannot show whether key and certificate belong together, so this answer
    // rests on OpenSSL's queued error.
    if (has(library.queued, "key values mismatch"))
        return {"--cert and --cert-key are not a pair: give the key of this certificate (sealwire "
                "cert writes them side by side)",
                "key values mismatch"};
    return {"the certificate or its key was refused", ""};
}

}  // namespace tool
