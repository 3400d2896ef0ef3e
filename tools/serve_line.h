// The exchange log line of `sealwire serve`, one per connection:
//   exchange N peer=ADDRESS:PORT tls=... [client="SUBJECT"] FIELDS ms=TIME
// and the quoting of the values that come from a client or from OpenSSL,
// so that none of them can end its field or add one.
#pragma once

#include <string>

namespace tool {

// Adds a field (or several) to the fields so far, a space between.
void append_field(std::string &fields, const std::string &part);

// A text for a quoted value whose quotes are written as \x22 (a detail
// of OpenSSL's).
std::string quotable(const std::string &text);

// A text for a quoted value that reads back to the text: \" and \\, and
// control bytes as \xNN (a certificate's subject, in the one-line form).
std::string escaped(const std::string &text);

// The whole line; `client` is the subject as it is ("" for none).
std::string exchange_line(long number, const std::string &peer, const std::string &tls,
                          const std::string &client, const std::string &fields, double ms);

}  // namespace tool
