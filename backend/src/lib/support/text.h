// UTF-8 and Unicode helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace mirevale::text {

// Invalid UTF-8 sequences become U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (no checks: the caller passes a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim_unicode_whitespace(std::string_view s);

// Full Unicode lower-casing (special casing included, e.g. U+0130).
std::string to_lower_unicode(std::string_view s);

// Percent-encodes one URL path segment (everything but unreserved characters).
std::string percent_encode_path_segment(std::string_view s);

// A text as a quoted debug literal, the way error texts show names and paths:
// quotation marks, backslashes and control characters escaped ("a\"b\n").
std::string debug_quoted(std::string_view s);

}  // namespace mirevale::text
