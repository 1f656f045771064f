// Text at the Win32 boundary, for the Windows bodies only: UTF-8 to and from
// the wide strings every Win32 call here takes (the narrow "A" calls read the
// ANSI code page, in which "张三" or "€" may not exist), and the system's own
// message for an error code in the form every error text of the program uses:
// "Access is denied. (os error 5)".
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace mirevale::win {

inline std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Unpaired surrogates become U+FFFD.
inline std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's message for `code` without its line end, "" when it has none.
inline std::wstring system_message(DWORD code) {
    wchar_t* msg = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    std::wstring text;
    if (len > 0 && msg != nullptr) text.assign(msg, len);
    if (msg != nullptr) LocalFree(msg);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return text;
}

// "{message} (os error {code})".
inline std::string error_text(DWORD code) {
    return utf8(system_message(code)) + " (os error " + std::to_string(code) + ")";
}

// QProcess words a failed start "Process failed to start: {the system's
// message}" (or "... Unknown Windows error: {code}" for a message it could
// not format) and keeps the code to itself. The code is found again as the
// one whose message that is, so the text takes the program's form
// "{message} (os error {code})". A text that no code's message matches is
// returned as it was.
inline std::string start_error_text(std::wstring_view qt_text) {
    constexpr std::wstring_view kFailed = L"Process failed to start: ";
    constexpr std::wstring_view kUnknown = L"Unknown Windows error: ";
    std::wstring_view message = qt_text;
    if (message.starts_with(kFailed)) message.remove_prefix(kFailed.size());
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
        message.remove_suffix(1);
    }
    if (message.starts_with(kUnknown)) {
        DWORD code = 0;
        bool digits = message.size() > kUnknown.size();
        for (const wchar_t c : message.substr(kUnknown.size())) {
            if (c < L'0' || c > L'9' || code > 0x0FFFFFFF) {
                digits = false;
                break;
            }
            code = code * 10 + static_cast<DWORD>(c - L'0');
        }
        if (digits) return error_text(code);
    }
    if (!message.empty()) {
        // The causes of a failed start first, then every other system error.
        for (const DWORD code : {2u, 3u, 5u, 193u, 740u, 1260u, 267u, 8u, 206u, 216u, 1455u}) {
            if (system_message(code) == message) return error_text(code);
        }
        for (DWORD code = 1; code < 16000; ++code) {
            if (system_message(code) == message) return error_text(code);
        }
    }
    return utf8(qt_text);
}

}  // namespace mirevale::win
