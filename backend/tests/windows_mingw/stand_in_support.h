// What the stand-in programs of the Windows tests share: their standard
// handles read and written with ReadFile and WriteFile (no C runtime text mode
// changes a byte), their variables and arguments in UTF-8, the one-minute
// guard that ends a stand-in a broken runner left behind, and the byte pattern
// a stand-in writes and a test checks.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace mirevale::stand_in {

inline std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring env(const wchar_t* name) {
    wchar_t buf[4096];
    const DWORD n = GetEnvironmentVariableW(name, buf, 4096);
    return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// All of `size` bytes to the handle, or false when the other end has gone.
inline bool put(DWORD which, const char* data, std::size_t size) {
    const HANDLE h = GetStdHandle(which);
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
        if (!WriteFile(h, data + done, ask, &n, nullptr)) return false;
        done += n;
    }
    return true;
}

inline bool put(DWORD which, const std::string& bytes) { return put(which, bytes.data(), bytes.size()); }

// The byte at `offset` of stream `seed`: every value 0..255 turns up (0D, 0A
// and 1A among them), and a piece dropped, doubled or swapped with another
// stream's shows.
inline char pattern_byte(std::uint32_t seed, std::uint64_t offset) {
    return static_cast<char>((offset * 7 + offset / 251 + seed * 101) & 0xFF);
}

inline std::string pattern(std::uint32_t seed, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(seed, offset + i);
    return bytes;
}

// Ends this process after a minute whatever it is doing: a runner that fails
// to end a stand-in fails its test, and leaves nothing running for long.
inline void start_one_minute_guard() {
    const HANDLE thread = CreateThread(
        nullptr, 0,
        [](void*) -> DWORD {
            Sleep(60000);
            ExitProcess(0xDEAD);
        },
        nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
}

}  // namespace mirevale::stand_in
