// sealwire send to several devices at once: the same request to each, over
// one ssl_tcp_send_msgs batch.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace tool {

// Devices as ADDRESS:PORT ([IPv6]:PORT for an IPv6 address): --ip/--port
// when given, then each --device, then those of the file (one a line; blank
// lines and lines starting with '#' skipped). False with a message naming
// the bad entry.
bool read_devices(const SendOptions &o, bool with_ip, const std::vector<std::string> &given,
                  const std::string &file, std::vector<std::string> *devices, std::string *error);

// One result line per device on standard output, in the order given:
// "ADDRESS:PORT result N (NAME) ..." and the detail error of a failed one.
// With --json, one JSON object a line instead, as single-device --json's.
// kExitOk when every device answered, else kExitFailed.
int run_send_many(const SendOptions &o, const std::vector<std::string> &devices, int parallel);

}  // namespace tool
