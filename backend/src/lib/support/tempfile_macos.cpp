#include <unistd.h>

#include <string>

#include "support/text.h"

namespace mirevale {

// The per-user temporary folder that macOS reports, else /tmp.
std::string fallback_temp_directory() {
    char buf[1024];
    const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    if (n == 0 || n > sizeof buf) return "/tmp";
    return text::decode_utf8_lossy(std::string(buf, n - 1));
}

}  // namespace mirevale
