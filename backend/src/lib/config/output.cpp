/*
 * Writes lines to stdout under one mutex, so that concurrent lines never interleave.
 */
#include "config/output.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "config/log.h"

namespace mirevale {

void print_line(std::string_view line) {
    static std::mutex mutex;
    // The line end is added before locking, so a single fwrite carries the whole line.
    std::string whole(line);
    whole.push_back('\n');
    const std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

void print_and_log(std::string_view line) {
    print_line(line);
    add_log(line);
}

}  // namespace mirevale
