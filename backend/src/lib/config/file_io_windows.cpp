/*
 * Reads whole files and replaces them atomically through the wide-character Windows API. UTF-8
 * paths are converted with wide(). Errors become the system message followed by "(os error N)".
 * replace_file_atomically writes a temporary file beside the target, flushes and closes it, and
 * then hands it to move_over. move_over retries the replacing move while another process still
 * holds the target open.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include "config/file_io.h"
#include "support/windows_handle.h"

namespace mirevale::detail {
namespace {

// The first call only measures the UTF-16 length and the second call fills the string. Empty input
// returns early, because a zero-length conversion would fail.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Trailing CR, LF and spaces are trimmed from the message. When FormatMessageW finds no text for
// code 5, `text` stays empty and the result is " (os error 5)".
std::string error_text(DWORD code) {
    wchar_t* msg = nullptr;
    const DWORD len =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    std::string text;
    if (len > 0 && msg != nullptr) {
        std::wstring w(msg, len);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), text.data(), n, nullptr, nullptr);
    }
    if (msg != nullptr) LocalFree(msg);
    return text + " (os error " + std::to_string(code) + ")";
}

using win::Handle;

// Windows refuses to rename over a file that someone has open, and a reader of
// config.json (the poll, on its own thread) holds it open for a moment: the
// rename is tried again for up to a second before the save is given up.
bool move_over(const std::wstring& from, const std::wstring& to, DWORD& err) {
    // Only "access denied" and "sharing violation" are retried, until 1000 ms have passed.
    // Sleep(0) only yields for the first ten tries, and Sleep(1) is used after that.
    // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
    const ULONGLONG deadline = GetTickCount64() + 1000;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || GetTickCount64() >= deadline) {
            return false;
        }
        Sleep(attempt < 10 ? 0 : 1);
    }
}

}  // namespace

// The share flags do not lock out others who read, write or delete the file during the read.
// ReadFile reports 0 bytes at end of file.
Result<std::string> read_whole_file(const std::string& path) {
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return make_error(error_text(GetLastError()));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return make_error(error_text(GetLastError()));
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

// The files live in the user's roaming profile, which its ACL already keeps to
// that user; `access` changes nothing here.
Status replace_file_atomically(const std::string& path, std::string_view bytes, Access /*access*/) {
    // The generator is seeded anew on each call. For "C:\cfg\config.json", process 4321, counter 0
    // and random 77, the temporary file is "C:\cfg\config.json.4321.0.77.tmp", in the same folder.
    static std::atomic<unsigned> counter{0};
    std::mt19937_64 rng{std::random_device{}()};
    const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++) +
                             "." + std::to_string(rng() % 1000000000ULL) + ".tmp";
    const std::wstring wtemp = wide(temp);
    // CREATE_NEW fails when the name already exists, and share mode 0 keeps others out until the
    // handle is closed.
    Handle file(CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return make_error(error_text(GetLastError()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // Each write takes at most 1 MiB, so its size always fits a DWORD.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr)) {
            const DWORD err = GetLastError();
            file.close();
            DeleteFileW(wtemp.c_str());
            return make_error(error_text(err));
        }
        done += n;
    }
    FlushFileBuffers(file.get());
    // The handle is closed before the move, because it was opened without sharing.
    file.close();
    DWORD err = 0;
    if (!move_over(wtemp, wide(path), err)) {
        DeleteFileW(wtemp.c_str());
        return make_error(error_text(err));
    }
    return ok_status();
}

}  // namespace mirevale::detail
