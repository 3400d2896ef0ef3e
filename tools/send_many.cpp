#include "send_many.h"

#include <sealwire.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common.h"
#include "exit_status.h"
#include "json_output.h"

namespace tool {
namespace {

constexpr int kReplyRoom = 1048576;  // the largest body a receiver accepts

// "ADDRESS:PORT" or "[ADDRESS]:PORT" into its address and port.
bool split_device(const std::string &text, std::string *ip, int *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string::npos)
        return false;  // an IPv6 address needs its brackets
    long value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || value > 65535) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (address.empty() || value < 1 || value > 65535) return false;
    *ip = address;
    *port = static_cast<int>(value);
    return true;
}

std::string trimmed(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The object single-device --json writes, for one job of the batch. The
// library keeps one detail text a thread and its digest line names no
// device: the text is made from the job's numbers, the digest left unknown,
// and ms is the whole batch's.
SendJson job_json(const SendOptions &o, const ssl_tcp_job &j, size_t body_len, double ms) {
    SendJson json;
    json.address = j.ip;
    json.port = j.port;
    json.request_cmd = o.cmd;
    json.request_length = body_len;
    json.result = j.result;
    json.detail = DetailError{j.error_code, j.ssl_error, j.system_error};
    if (j.result != SSL_TCP_OK) {
        const bool v6 = std::string(j.ip).find(':') != std::string::npos;
        json.detail_text = (v6 ? "[" + std::string(j.ip) + "]" : std::string(j.ip)) + ":" +
                           std::to_string(j.port) + ": " +
                           detail_words(j.error_code, j.ssl_error, j.system_error);
    }
    json.ms = ms;
    json.exit_status = send_exit_status(j.result, json.detail);
    if (j.result == SSL_TCP_OK) json.reply = j.rsp;
    json.digest_known = false;
    return json;
}

}  // namespace

bool read_devices(const SendOptions &o, bool with_ip, const std::vector<std::string> &given,
                  const std::string &file, std::vector<std::string> *devices, std::string *error) {
    if (with_ip) {
        const bool v6 = o.ip.find(':') != std::string::npos;
        devices->push_back((v6 ? "[" + o.ip + "]" : o.ip) + ":" + std::to_string(o.port));
    }
    for (const std::string &d : given) {
        std::string ip;
        int port = 0;
        if (!split_device(d, &ip, &port)) {
            *error = "--device '" + d + "' is not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)";
            return false;
        }
        devices->push_back(d);
    }
    if (file.empty()) return true;
    std::string text;
    if (!read_input(file, &text, error)) return false;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        std::string ip;
        int port = 0;
        if (!split_device(line, &ip, &port)) {
            *error = file + " line " + std::to_string(number) + ": '" + line +
                     "' is not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)";
            return false;
        }
        devices->push_back(line);
    }
    if (devices->empty()) {
        *error = file + " names no device";
        return false;
    }
    return true;
}

int run_send_many(const SendOptions &o, const std::vector<std::string> &devices, int parallel) {
    std::string body;
    if (o.body.data) {
        body = *o.body.data;
    } else {
        std::string error;
        if (!read_input(o.body.file, &body, &error)) {
            message("sealwire send: %s", error.c_str());
            return kExitFailed;
        }
    }
    const size_t n = devices.size();
    std::vector<std::string> ips(n);
    std::vector<ssl_msg> req(n), rsp(n);
    std::vector<std::vector<unsigned char>> rooms(n);
    std::vector<ssl_tcp_job> jobs(n);
    for (size_t i = 0; i < n; ++i) {
        int port = 0;
        split_device(devices[i], &ips[i], &port);  // checked when read
        rooms[i].resize(kReplyRoom);
        req[i] = ssl_msg{o.cmd, reinterpret_cast<unsigned char *>(body.empty() ? nullptr : &body[0]),
                         static_cast<int32_t>(body.size()), o.extra};
        rsp[i] = ssl_msg{0, rooms[i].data(), kReplyRoom, 0};
        ssl_tcp_job &j = jobs[i];
        j = ssl_tcp_job{};
        j.ip = ips[i].c_str();
        j.port = port;
        j.req = &req[i];
        j.rsp = &rsp[i];
        j.key = o.key.empty() ? nullptr : o.key.c_str();
        j.use_ssl = o.tls ? 1 : 0;
        j.encrypt_type = o.aes ? SSL_BODY_AES : SSL_BODY_PLAIN;
        j.timeout = o.timeout_ms;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (ssl_tcp_send_msgs(jobs.data(), static_cast<int>(n), parallel) != 0) {
        message("sealwire send: ssl_tcp_send_msgs refused the batch");
        return kExitFailed;
    }
    const double ms = ms_since(t0);
    size_t failed = 0;
    for (size_t i = 0; i < n; ++i) {
        const ssl_tcp_job &j = jobs[i];
        if (j.result != SSL_TCP_OK) ++failed;
        if (o.json) {
            write_stdout(send_json(job_json(o, jobs[i], body.size(), ms)));
            continue;
        }
        char line[512];
        if (j.result == SSL_TCP_OK) {
            const std::string shown = o.hex ? to_hex(rooms[i].data(), static_cast<size_t>(rsp[i].buf_len))
                                            : std::string();
            std::snprintf(line, sizeof line, "%s result 0 (%s) extra %u bytes %d%s%s\n", devices[i].c_str(),
                          send_result_name(j.result), rsp[i].extra, rsp[i].buf_len,
                          o.hex ? " hex " : "", shown.size() > 256 ? (shown.substr(0, 256) + "...").c_str()
                                                                     : shown.c_str());
        } else {
            std::snprintf(line, sizeof line, "%s result %d (%s: %s) detail %d,%d,%d\n", devices[i].c_str(),
                          j.result, send_result_name(j.result), send_result_meaning(j.result),
                          j.error_code, j.ssl_error, j.system_error);
        }
        write_stdout(std::string(line));
    }
    message("sealwire send: %zu devices, %zu answered, %zu failed, %.1f ms (at most %d at once)", n,
            n - failed, failed, ms, parallel);
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace tool
