// Helpers shared by the subcommands of the sealwire command: the message
// channel, input and output, result names and the detail error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tool {

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// The tool's own messages go to a copy of the original standard error, so
// that --quiet can send the library's debug log (fd 2) elsewhere while these
// still reach the terminal.
void init_message_channel();
void quiet_library_log();
void message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int message_fd();

// Reads a whole file ("" or "-": standard input). Refuses inputs the
// library's int lengths cannot carry.
bool read_input(const std::string &file, std::string *out, std::string *error);
bool write_stdout(const void *data, size_t len);
bool write_stdout(const std::string &s);

std::string to_hex(const void *data, size_t len);
// Body as the user gave it: --data TEXT, else --file F, else standard input.
bool read_body(const std::string *data, const std::string &file, std::string *out,
               std::string *error);

// Name and meaning of a result of ssl_tcp_send_msg.
const char *send_result_name(int code);
const char *send_result_meaning(int code);
// "code N (what), ssl 0x..., system N (text)" for the calling thread.
std::string detail_error_text();
// A batch job's detail triple in words ("connect: Connection refused"):
// the library keeps one detail text a thread, not one a job.
std::string detail_words(int code, int ssl_error, int system_error);
// The calling thread's last failure as the library words it ("" none).
std::string detail_text();

double ms_since(std::chrono::steady_clock::time_point start);
uint32_t be32(const unsigned char *p);

// For a whole packet (head, len body bytes, digest): "" when its digest
// text is the MD5 of its body, else the MD5 it should have carried. The
// library never compares them; the tool tells the user.
std::string digest_mismatch(const unsigned char *packet);

}  // namespace tool
