/*
 * Implements UpdateFile with C stdio. create_new opens the path in exclusive "wbx" mode, so an
 * existing file makes it fail, and rename_update_file uses std::filesystem::rename, which replaces
 * the target. Errors are worded from errno through the generic category.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "shell/update_file.h"
#include "support/os_error.h"

namespace mirevale::shell {

namespace {

// Worded by the standard library's generic category, as the filesystem errors are.
std::string errno_text(int code) {
    // A failure that left errno at 0 is reported as EIO rather than as the text for success.
    return os_error_text(std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

class StdioFile final : public UpdateFile {
public:
    explicit StdioFile(std::FILE* f) : f_(f) {}
    ~StdioFile() override {
        if (f_ != nullptr) std::fclose(f_);
    }

    Status write(std::string_view bytes) override {
        // Cleared first, so a stale errno from an earlier call is never reported for this write.
        errno = 0;
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
            return make_error(errno_text(errno));
        }
        return ok_status();
    }

    Status close() override {
        errno = 0;
        const bool flushed = std::fflush(f_) == 0;
        const int flush_errno = errno;
        errno = 0;
        const bool closed = std::fclose(f_) == 0;
        const int close_errno = errno;
        // Cleared so the destructor does not close the stream again. A flush error is reported in
        // preference to a close error.
        f_ = nullptr;
        if (!flushed) return make_error(errno_text(flush_errno));
        if (!closed) return make_error(errno_text(close_errno));
        return ok_status();
    }

private:
    std::FILE* f_;
};

}  // namespace

Result<std::unique_ptr<UpdateFile>> UpdateFile::create_new(const std::filesystem::path& path) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (f == nullptr) return make_error(errno_text(errno));
    return std::unique_ptr<UpdateFile>(std::make_unique<StdioFile>(f));
}

Status rename_update_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) return make_error(os_error_text(ec));
    return ok_status();
}

}  // namespace mirevale::shell
