// Exit statuses of the sealwire command: 0, 1 (failed), 2 (usage), and
// for send one of its own for each kind of failure a script may want to
// tell apart, numbered as curl numbers the same kinds. sealwire(1) lists
// them under EXIT STATUS.
#pragma once

#include "failure.h"

#include <vector>

namespace tool {

enum SendExitStatus {
    kExitConnect = 7,          // refused, unreachable, no socket
    kExitReplyMalformed = 8,   // reply head refused, body not decodable, digest wrong
    kExitNoMemory = 27,
    kExitTimedOut = 28,        // any wait of the exchange ran out
    kExitTlsHandshake = 35,    // the handshake itself failed
    kExitNoReply = 52,         // the server closed before a whole reply head
    kExitNotSent = 55,         // the request could not be sent
    kExitNotTrusted = 60,      // the server check refused it: chain, host or pin
    kExitReplyTooLong = 63,    // decoded reply longer than the room
};

struct ExitStatusKind {
    int status;
    const char *kind;  // a short name, as in the JSON output
};

// Every status send may end with, in order.
const std::vector<ExitStatusKind> &send_exit_statuses();
// The kind of a status ("" for one send does not use).
const char *exit_status_kind(int status);

// The status of a failed exchange, from its result code and the calling
// thread's detail error after it.
int send_exit_status(int rc, const DetailError &d);

}  // namespace tool
