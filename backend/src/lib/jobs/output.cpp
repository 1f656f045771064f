#include "jobs/output.h"

#include <iostream>
#include <string>

#include "config/log.h"

namespace mirevale::jobs {

void print_line(std::string_view line) {
    // One write per line: a line built whole cannot be split by another thread's.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::cout << whole << std::flush;
}

void print_and_log(std::string_view line) {
    print_line(line);
    add_log(line);
}

}  // namespace mirevale::jobs
