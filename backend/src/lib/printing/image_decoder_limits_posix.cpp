// The limits the decoder sets on itself on Linux and macOS. Apart from
// image_decoder_process_posix.cpp, which finds the decoder through Qt, so that
// the decoder links the readers' library alone.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "printing/image.h"
#include "printing/image_decoder_process.h"

namespace mirevale::printing {

void end_this_process_after(unsigned seconds) { ::alarm(std::max(seconds, 1u)); }

bool limit_this_process(std::uint64_t extra_bytes, unsigned cpu_seconds) {
    // What is mapped now (the program, its libraries): Linux says so in
    // /proc; elsewhere the address-space limit is not enforced anyway.
    std::uint64_t mapped = 0;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    const rlim_t wanted = rlim_t(add_sizes(mapped, extra_bytes));
    if (space.rlim_max == RLIM_INFINITY || wanted < space.rlim_max) space.rlim_max = wanted;
    space.rlim_cur = space.rlim_max;
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    if (cpu.rlim_max == RLIM_INFINITY || rlim_t(cpu_seconds) < cpu.rlim_max) cpu.rlim_max = cpu_seconds + 1;
    cpu.rlim_cur = std::min<rlim_t>(cpu_seconds, cpu.rlim_max);
    // A decoder the CPU limit or a fault ends leaves no core: it would hold
    // the customer's picture and fill the disk of a busy counter.
    const rlimit no_core{0, 0};
    return ::setrlimit(RLIMIT_AS, &space) == 0 && ::setrlimit(RLIMIT_CPU, &cpu) == 0 &&
           ::setrlimit(RLIMIT_CORE, &no_core) == 0;
}

}  // namespace mirevale::printing
