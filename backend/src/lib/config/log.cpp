#include "config/log.h"

#include <deque>
#include <mutex>

#include "support/time.h"

namespace mirevale {
namespace {

struct LogBuffer {
    std::mutex mutex;
    std::deque<std::string> lines;
};

LogBuffer& buffer() {
    static LogBuffer instance;
    return instance;
}

}  // namespace

void add_log(std::string_view message) {
    // Built outside the lock so that the lock is held only for append and trim.
    std::string line;
    try {
        std::string stamp = now_rfc3339_utc();
        line.reserve(stamp.size() + message.size() + 3);
        line += '[';
        line += stamp;
        line += "] ";
        line += message;
    } catch (...) {
        return;  // out of memory: the line is dropped, the log stays usable
    }
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    try {
        b.lines.push_back(std::move(line));
    } catch (...) {
        return;
    }
    if (b.lines.size() > kLogCapacity) b.lines.pop_front();
}

std::vector<std::string> get_latest_logs() {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    return {b.lines.begin(), b.lines.end()};
}

void clear_logs_for_testing() {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    b.lines.clear();
}

}  // namespace mirevale
