#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process_identity.h"

namespace mirevale {

namespace {

// Start times count clock ticks since boot: the boot's id keeps a process of
// an earlier boot from matching one of this boot that started at the same tick.
std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace

std::string process_start_of(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return {};
    // The command name in parentheses may hold blanks and parentheses itself.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the name: state (field 3) ... starttime (field 22).
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state.empty()) return {};
    for (int i = 4; i <= 22; ++i) {
        if (!(fields >> field)) return {};
    }
    return boot_id() + ":" + field;
}

ProcessIdentity current_process_identity() {
    const std::int64_t pid = ::getpid();
    return ProcessIdentity{pid, process_start_of(pid)};
}

}  // namespace mirevale
