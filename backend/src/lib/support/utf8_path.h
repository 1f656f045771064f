// Paths travel through the program as UTF-8 text. A narrow string handed to the
// filesystem library, fopen or a stream is read in the platform's narrow
// encoding, which on Windows is the ANSI code page: "José" or "张三" in a
// profile folder's name would name another file, or none. Every path is made
// here instead, from the u8 forms, and opened through the wide API on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirevale {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace mirevale
