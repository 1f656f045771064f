// The two ways the print-job service reports progress: a line on standard
// output only, or a line on standard output that also goes to the page's log.
#pragma once

#include <string_view>

namespace mirevale::jobs {

// Writes the line and a line end to standard output, flushed at once so that
// the lines of concurrent work interleave whole.
void print_line(std::string_view line);
// print_line and add_log with the same text.
void print_and_log(std::string_view line);

}  // namespace mirevale::jobs
