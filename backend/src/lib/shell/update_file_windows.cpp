#include <windows.h>

#include <algorithm>

#include "shell/update_file.h"
#include "support/windows_text.h"

namespace mirevale::shell {

namespace {

class Win32File final : public UpdateFile {
public:
    explicit Win32File(HANDLE h) : h_(h) {}
    ~Win32File() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }

    Status write(std::string_view bytes) override {
        while (!bytes.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
            if (!WriteFile(h_, bytes.data(), chunk, &written, nullptr))
                return make_error(win::error_text(GetLastError()));
            bytes.remove_prefix(written);
        }
        return ok_status();
    }

    Status close() override {
        const bool flushed = FlushFileBuffers(h_) != 0;
        const DWORD flush_error = flushed ? 0 : GetLastError();
        const bool closed = CloseHandle(h_) != 0;
        const DWORD close_error = closed ? 0 : GetLastError();
        h_ = INVALID_HANDLE_VALUE;
        if (!flushed) return make_error(win::error_text(flush_error));
        if (!closed) return make_error(win::error_text(close_error));
        return ok_status();
    }

private:
    HANDLE h_;
};

}  // namespace

// path.c_str() is the wide form here: no code page stands between the
// folder's name and the file.
Result<std::unique_ptr<UpdateFile>> UpdateFile::create_new(const std::filesystem::path& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(win::error_text(GetLastError()));
    return std::unique_ptr<UpdateFile>(std::make_unique<Win32File>(h));
}

// The system's own cause: the C runtime's rename maps many Win32 errors to
// errno values that say something else ("Input/output error"). A virus
// scanner may hold the file it just saw closed for a moment: a refused rename
// is tried again for up to a second.
Status rename_update_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const ULONGLONG deadline = GetTickCount64() + 1000;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return ok_status();
        }
        const DWORD err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || GetTickCount64() >= deadline) {
            return make_error(win::error_text(err));
        }
        Sleep(attempt < 10 ? 0 : 1);
    }
}

}  // namespace mirevale::shell
