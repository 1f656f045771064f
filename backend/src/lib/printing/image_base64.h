// The Base64 decoder of the image paths: standard alphabet, canonical "="
// padding, nothing else (no blanks, line breaks or data: prefixes). Its error
// texts are part of the replies the page and the log show.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::printing {

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol
// {byte}, offset {offset}.", "Invalid padding", "Invalid input length: {count}"
// ({count}: the number of symbols before the padding).
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace mirevale::printing
