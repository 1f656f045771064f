// Linux and macOS pieces of the decoder process on the program's side: where
// the decoder is, and the signals its own limits end it with (the limits
// themselves: image_decoder_limits_posix.cpp).
#include "printing/image_decoder_process.h"

#include <unistd.h>

#include <QCoreApplication>

#include <climits>
#include <csignal>
#include <cstdlib>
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

}  // namespace mirevale::printing
