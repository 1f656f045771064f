#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/os_error.h"
#include "support/tempfile.h"
#include "support/text.h"

namespace mirevale {

// The platform's folder when TMPDIR is not set (tempfile_linux.cpp, tempfile_macos.cpp).
std::string fallback_temp_directory();

namespace {

// A part that differs between calls of this process and between processes:
// the process id, a counter and random bits, as hex.
std::string unique_part() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%x%04x%08x", static_cast<unsigned>(::getpid()),
                                counter.fetch_add(1) & 0xFFFF, static_cast<unsigned>(rng() & 0xFFFFFFFF));
    return std::string(buf, static_cast<std::size_t>(n));
}

bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string temp_directory() {
    // An empty TMPDIR counts as unset (as glibc and Qt treat it); a value that
    // is not valid UTF-8 has its invalid bytes replaced.
    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0') return text::decode_utf8_lossy(env);
    return fallback_temp_directory();
}

std::string temp_directory_as_reported() { return temp_directory(); }

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view extension, std::string_view data) {
    // The directory is joined with one "/" whether or not it ends in one, so a trailing "/" gives "//".
    return create_after(temp_directory() + "/" + std::string(prefix), extension, data);
}

Result<TempFile> TempFile::create_after(std::string_view path_stem, std::string_view extension, std::string_view data) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string stem = std::string(path_stem) + std::to_string(secs) + "_";
    for (int attempt = 0;; ++attempt) {
        std::string path = stem + unique_part() + std::string(extension);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            if (err == EEXIST && attempt < 100) continue;
            return make_error(os_error_text(err));
        }
        int err = 0;
        bool ok = write_all(fd, data, err);
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(path.c_str());
            return make_error(os_error_text(err));
        }
        return TempFile(std::move(path));
    }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());  // a failure to remove is ignored
}

}  // namespace mirevale
