/*
 * Reads whole files and replaces them atomically with POSIX calls. Fd closes a descriptor on every
 * return path unless it was released first. temp_name_for gives each attempt a fresh hidden name
 * beside the target, and write_all pushes the bytes through partial writes.
 * replace_file_atomically follows a link to its target and notes the old permission bits. It then
 * creates the temporary file exclusively, sets its mode, writes, syncs and closes it, and renames
 * it over the target; after any failure the temporary file is unlinked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "config/file_io.h"
#include "support/os_error.h"

namespace mirevale::detail {
namespace {

// Owns one descriptor and closes it in the destructor when it is non-negative. release() hands the
// descriptor back and stores -1, so the destructor then does nothing. Copying is deleted so that
// one descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The counter is atomic and the generator thread_local, so threads never share generator state.
// For "/etc/app/config.json", pid 1234, counter 0 and random 42, the name is
// "/etc/app/.config.json.1234.0.42.tmp". A path without a slash yields a name in the current
// folder.
std::string temp_name_for(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
           std::to_string(rng() % 1000000000ULL) + ".tmp";
}

// A single write may take fewer bytes than asked, so the loop resumes at `done`. An interrupted
// call is retried, and empty `bytes` succeed without any write.
Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

}  // namespace

// open and read are retried on EINTR; reading stops when read returns 0 bytes. An empty file gives
// an empty string.
Result<std::string> read_whole_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return make_error(os_error_text(errno));
    Fd file(fd);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status replace_file_atomically(const std::string& requested, std::string_view bytes, Access access) {
    // An empty path fails with the same "not found" text that open would give.
    if (requested.empty()) return make_error(os_error_text(ENOENT));
    // A config.json that is a link is replaced where the link points, as a write
    // in place would; the new file keeps the old one's permission bits.
    std::string path = requested;
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    }
    // stat follows links, and only a regular file counts; `old` then holds the mode bits copied
    // below.
    const bool had_file = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is never
    // reused. A collision or an interruption tries a new name; any other error ends the call.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_name_for(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, access == Access::owner_only ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return make_error(os_error_text(errno));
    }
    if (fd < 0) return make_error(os_error_text(EEXIST));
    Fd file(fd);
    // The creation mode passes through the umask, but fchmod does not, so these exact bits apply.
    if (access == Access::owner_only) {
        // Also when an older file was readable by others.
        (void)::fchmod(file.get(), 0600);
    } else if (had_file) {
        (void)::fchmod(file.get(), old.st_mode & 07777);
    }
    // Closes and unlinks the temporary file, then reports `err`, which the caller captured before
    // these calls could change errno.
    auto fail = [&](int err) -> Status {
        ::close(file.release());
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    };
    if (auto written = write_all(file.get(), bytes); !written) {
        ::close(file.release());
        ::unlink(temp.c_str());
        return written;
    }
    // On disk before the rename, so that a power cut leaves the old or the new file.
    if (::fsync(file.get()) != 0 && errno != EINVAL) return fail(errno);
    if (::close(file.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    }
    // rename replaces `path` in one step; errno is saved before unlink can overwrite it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    }
    return ok_status();
}

}  // namespace mirevale::detail
