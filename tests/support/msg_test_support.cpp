/*
 * Reduces captured log lines to short strings that tests can compare, and maps memory whose limits
 * the kernel enforces. One buffer places its data directly before an unreadable page, the other
 * offers INT_MAX readable bytes. Both unmap in their destructors, so a pointer from data() must
 * not outlive its object.
 */
#include "msg_test_support.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace msgtest {

std::vector<std::string> log_entries(testsupport::LogCapture &log) {
    // "[pid] SSL ERROR\t<function>\t<line>,message"
    std::vector<std::string> out;
    for (const std::string &line : log.lines()) {
        size_t level_at = line.find("SSL ");
        size_t tab1 = line.find('\t');
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (level_at == std::string::npos || tab2 == std::string::npos) {
            out.push_back("UNPARSED " + line);
            continue;
        }
        // For "[12] SSL ERROR\t<f>\t<34>,bad", level_at is 5 and tab1 is 14, so 5 characters from
        // index 9 give "ERROR"; padding before the tab is trimmed next.
        std::string level = line.substr(level_at + 4, tab1 - level_at - 4);
        while (!level.empty() && level.back() == ' ') level.pop_back();
        std::string function = line.substr(tab1 + 2, tab2 - tab1 - 3);  // inside <>
        out.push_back(level + " " + function + " " + testsupport::log_message(line));
    }
    return out;
}

GuardedBytes::GuardedBytes(const std::string &bytes) : size_(bytes.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, 5000 bytes need 2 data pages, the guard
    // starts at offset 8192 and the data at 3192. Empty input needs none, so data() points at the
    // guard itself.
    const size_t data_pages = (bytes.size() + page - 1) / page;
    map_len_ = (data_pages + 1) * page;
    map_ = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    auto *base = static_cast<unsigned char *>(map_);
    unsigned char *guard = base + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    unsigned char *start = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    data_ = start;
}

GuardedBytes::~GuardedBytes() {
    if (map_ != nullptr) munmap(map_, map_len_);
}

HugeBody::HugeBody() {
    map_ = mmap(nullptr, INT_MAX, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
}

HugeBody::~HugeBody() { munmap(map_, INT_MAX); }

}  // namespace msgtest
