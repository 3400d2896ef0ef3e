// --json of send and pin: one JSON object on standard output, for scripts
// (send to several devices: one a line).
#pragma once

#include "failure.h"

#include <sealwire.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// A JSON object written member by member, in the order given.
class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &text);
    JsonObject &add(const std::string &key, const char *text) { return add(key, std::string(text)); }
    JsonObject &add(const std::string &key, int64_t number);
    JsonObject &add(const std::string &key, int number) { return add(key, int64_t{number}); }
    JsonObject &add(const std::string &key, uint32_t number) { return add(key, int64_t{number}); }
    JsonObject &add(const std::string &key, bool value);
    JsonObject &add_null(const std::string &key);
    JsonObject &add_ms(const std::string &key, double ms);
    JsonObject &add(const std::string &key, const JsonObject &object);
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::string>> members_;  // key, JSON value
};

// A JSON string of bytes that are UTF-8 text.
std::string json_string(const std::string &utf8);
bool is_utf8(const std::string &bytes);

// The object of one send: its request, result, detail error, time and exit
// status, and the reply when one came (its body and extra: the library
// hands over no more of the reply's head).
struct SendJson {
    std::string address;  // the device's, as given
    int port = 0;
    uint32_t request_cmd = 0;
    size_t request_length = 0;
    int result = 0;
    DetailError detail;
    std::string detail_text;
    double ms = 0;
    int exit_status = 0;
    const ssl_msg *reply = nullptr;  // null without a reply
    bool digest_mismatch = false;    // the library told that the reply's digest is not its MD5
    bool digest_known = true;        // false in a batch: the library's line names no device
};
std::string send_json(const SendJson &s);

}  // namespace tool
