// Progress lines of the program: printed to standard output with a line end,
// and most of them also appended to the log that the page shows.
#pragma once

#include <string_view>

namespace mirevale {

// Writes the whole line at once and flushes it, so that lines from several
// threads never interleave.
void print_line(std::string_view line);
// print_line, then add_log with the same text.
void print_and_log(std::string_view line);

}  // namespace mirevale
