// Text printing through the printer share: the text in the ESC/POS text frame,
// copied to the share like raw data, and a failed copy explained to the
// operator. Cmd's three common failures (share not found, access denied,
// invalid path) get fix-it steps behind a marker the page can test for.
#pragma once

#include <string>
#include <string_view>

#include "platform/windows/share.h"
#include "support/result.h"

namespace mirevale::windows {

struct ShareFailure {
    std::string marker;       // "SHARING_ERROR:", "ACCESS_ERROR:", "PATH_ERROR:" or ""
    std::string explanation;  // without the marker
};

std::string sharing_explanation(const std::string& printer);
std::string access_explanation(const std::string& printer);
std::string path_explanation(const std::string& printer);

// Decides from cmd's standard error alone (decoded and trimmed, case-sensitive
// substring tests, the first that holds wins); otherwise the plain
// "Print failed. Stderr: {stderr}, Stdout: {stdout}".
ShareFailure classify_share_failure(const std::string& printer, std::string_view error_output,
                                    std::string_view standard_output);

// Prints and logs "❌ " + the explanation; returns the marker + the explanation.
std::string explain_share_print_error(const std::string& printer, std::string_view error_output,
                                      std::string_view standard_output);

// Progress lines, the frame, the copy and its outcome; blocks on the caller's
// thread until the copy has ended.
Status print_text_via_share(const std::string& printer, const std::string& content, const ShareCopyRunner& run);

}  // namespace mirevale::windows
