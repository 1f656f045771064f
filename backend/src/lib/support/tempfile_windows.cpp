// Windows bodies of the temporary print files: the folder GetTempPathW reports,
// exclusive creation, removal on every path.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "support/os_error.h"
#include "support/tempfile.h"

namespace mirevale {
namespace {

// Builds the path from the bytes as UTF-8 through u8string, so non-ASCII names reach the wide
// calls intact rather than being read in the narrow code page.
std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The reverse of to_path: the path's UTF-8 bytes in a std::string, the form every caller and error
// text uses.
std::string to_utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Process id, a 16-bit counter that wraps at 0x10000, and 32 random bits, all in hex; %lx because
// the id is a DWORD. For process 6699 and the fifth call this gives "1a2b0004" followed by eight
// random hex digits.
std::string unique_part() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%lx%04x%08x", static_cast<unsigned long>(GetCurrentProcessId()),
                                counter.fetch_add(1) & 0xFFFF, static_cast<unsigned>(rng() & 0xFFFFFFFF));
    return std::string(buf, static_cast<std::size_t>(n));
}

// Uses the error_code overload so removal never throws, since the destructor and the noexcept move
// assignment call it; a failure is ignored.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(to_path(path), ec);
}

}  // namespace

// The folder as the system names it (TMP, else TEMP, else the profile folder),
// unchecked: a folder that does not exist fails the creation with the system's
// text, as on the other platforms, instead of moving print data elsewhere.
std::string temp_directory_as_reported() {
    // On success GetTempPathW returns the length without the terminating NUL; when the buffer is
    // too small it returns the size needed including the NUL, hence one retry with a buffer of
    // that size.
    std::wstring buf(MAX_PATH + 1, L'\0');
    DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n > buf.size()) {
        buf.resize(n);
        n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    }
    // Reached when both calls fail, or when the value grew again between them.
    if (n == 0 || n > buf.size()) return "C:\\Windows\\Temp\\";
    buf.resize(n);
    return to_utf8(std::filesystem::path(buf));
}

std::string temp_directory() {
    std::string text = temp_directory_as_reported();
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view extension, std::string_view data) {
    return create_after(temp_directory() + "\\" + std::string(prefix), extension, data);
}

Result<TempFile> TempFile::create_after(std::string_view path_stem, std::string_view extension, std::string_view data) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string stem = std::string(path_stem) + std::to_string(secs) + "_";
    for (int attempt = 0;; ++attempt) {
        std::string path = stem + unique_part() + std::string(extension);
        int fd = -1;
        // _O_EXCL fails on an existing name, so no file is ever overwritten; _SH_DENYWR keeps
        // other writers out while it is open; _O_BINARY writes the bytes without newline
        // translation.
        const errno_t open_err = _wsopen_s(&fd, to_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                           _SH_DENYWR, _S_IREAD | _S_IWRITE);
        if (open_err != 0) {
            // Collisions are retried with a fresh unique part: the 101st EEXIST in a row returns
            // an error.
            if (open_err == EEXIST && attempt < 100) continue;
            return make_error(os_error_text(open_err));
        }
        int err = 0;
        bool ok = true;
        while (!data.empty()) {
            // _write returns an int, so each call is capped at 1 GiB to keep its count in range; 3
            // GiB of data takes three writes.
            const unsigned chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned>(data.size());
            const int n = _write(fd, data.data(), chunk);
            if (n < 0) {
                ok = false;
                err = errno;
                break;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        // A close error is recorded only when writing succeeded, so the first failure's errno is
        // the one reported.
        if (_close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            remove_quietly(path);
            return make_error(os_error_text(err));
        }
        return TempFile(std::move(path));
    }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file this handle already owns is removed before the other's path is taken over, so
        // it is not left behind.
        if (!path_.empty()) remove_quietly(path_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) remove_quietly(path_);
}

}  // namespace mirevale
