#include "json_output.h"

#include "common.h"
#include "exit_status.h"

#include <openssl/evp.h>

#include <cstdio>

namespace tool {

namespace {

std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

bool is_utf8(const std::string &bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        size_t more;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { more = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { more = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { more = 3; cp = c & 0x07; }
        else return false;  // a continuation byte first, an overlong C0/C1, or over U+10FFFF
        if (i + more >= n) return false;  // cut short
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

std::string json_string(const std::string &utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::add(const std::string &key, const std::string &text) {
    members_.emplace_back(key, json_string(text));
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, int64_t number) {
    members_.emplace_back(key, std::to_string(number));
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, bool value) {
    members_.emplace_back(key, value ? "true" : "false");
    return *this;
}

JsonObject &JsonObject::add_null(const std::string &key) {
    members_.emplace_back(key, "null");
    return *this;
}

JsonObject &JsonObject::add_ms(const std::string &key, double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    members_.emplace_back(key, text);
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const JsonObject &object) {
    members_.emplace_back(key, object.text());
    return *this;
}

std::string JsonObject::text() const {
    std::string out = "{";
    for (const auto &m : members_) {
        if (out.size() > 1) out += ", ";
        out += json_string(m.first) + ": " + m.second;
    }
    return out + "}";
}

std::string send_json(const SendJson &s) {
    JsonObject detail;
    detail.add("code", s.detail.code)
        .add("ssl", s.detail.ssl)
        .add("system", s.detail.system)
        .add("text", s.detail_text);
    JsonObject request;
    request.add("cmd", s.request_cmd).add("length", static_cast<int64_t>(s.request_length));
    JsonObject o;
    o.add("address", s.address).add("port", s.port);
    o.add("request", request)
        .add("result", s.result)
        .add("result_name", send_result_name(s.result))
        .add("detail", detail)
        .add_ms("ms", s.ms)
        .add("exit_status", s.exit_status)
        .add("exit_kind", exit_status_kind(s.exit_status));
    if (s.reply != nullptr) {
        const std::string body(reinterpret_cast<const char *>(s.reply->buf),
                               static_cast<size_t>(s.reply->buf_len));
        const bool text = is_utf8(body);
        JsonObject reply;
        reply.add("extra", s.reply->extra)
            .add("length", s.reply->buf_len)
            .add("encoding", text ? "text" : "base64")
            .add("body", text ? body : base64(body));
        if (s.digest_known) reply.add("digest_mismatch", s.digest_mismatch);
        else reply.add_null("digest_mismatch");
        o.add("reply", reply);
    }
    return o.text() + "\n";
}

}  // namespace tool
