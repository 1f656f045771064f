/*
 * Gives the Linux fallback temporary folder, used when TMPDIR is unset or empty.
 */
#include <string>

namespace mirevale {

std::string fallback_temp_directory() { return "/tmp"; }

}  // namespace mirevale
