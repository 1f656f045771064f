// Linux and macOS pieces of the decoder process: where the decoder is, the
// limits it sets on itself, and the signals those limits end it with.
#include "printing/image_decoder_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "printing/image_decoder_process_platform.h"
#include "support/process.h"

namespace mirevale::printing {

namespace {

std::string folder_of_this_program() {
    if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath().toStdString();
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string file(path.data(), std::size_t(n));
    return file.substr(0, file.rfind('/'));
}

}  // namespace

std::string image_decoder_program() {
    if (const char* set = std::getenv("MIREVALE_IMAGE_DECODER"); set != nullptr && *set != '\0') return set;
    return folder_of_this_program() + "/" + kImageDecoderName;
}

bool detail::ended_by_its_own_clock(const process::Outcome& outcome) {
    return !outcome.exited_normally && (outcome.signal == SIGXCPU || outcome.signal == SIGALRM);
}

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
