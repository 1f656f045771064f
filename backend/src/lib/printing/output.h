// Progress lines of the printing engine: printed to standard output with a
// line end, and most of them also appended to the log.
#pragma once

#include <string_view>

namespace mirevale::printing {

// Writes the whole line at once so lines from several threads never interleave.
void print_line(std::string_view line);
// print_line, then add_log with the same text.
void print_and_log(std::string_view line);

}  // namespace mirevale::printing
