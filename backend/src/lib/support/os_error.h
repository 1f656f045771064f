// The operating system's text for an errno value, in the form every error
// text of the program uses: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

namespace mirevale {

inline std::string os_error_text(int err) {
    char buf[256];
    const char* msg;
#ifdef _WIN32
    // No strerror_r there; the header is included by code built on every platform.
    msg = (strerror_s(buf, sizeof buf, err) == 0) ? buf : "Unknown error";
#else
    // GNU strerror_r returns the text (maybe not in buf); XSI returns 0 and fills buf.
    const auto r = strerror_r(err, buf, sizeof buf);
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, int>) {
        msg = (r == 0) ? buf : "Unknown error";
    } else {
        msg = r;
    }
#endif
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// The same form for an error the standard library reported, in the text of its
// own category (the system's wording for filesystem and process errors).
inline std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace mirevale
