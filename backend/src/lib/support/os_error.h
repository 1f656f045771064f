// The operating system's text for an errno value, in the form every error
// text of the program uses: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

namespace mirevale {

inline std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (maybe not in buf); XSI returns 0 and fills buf.
    const auto r = strerror_r(err, buf, sizeof buf);
    const char* msg;
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, int>) {
        msg = (r == 0) ? buf : "Unknown error";
    } else {
        msg = r;
    }
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace mirevale
