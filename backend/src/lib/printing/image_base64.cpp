/*
 * Decodes standard-alphabet Base64 in two passes. The first checks every byte, the "=" run, the
 * length and the unused bits of the last symbol; only then does the second turn symbols into
 * bytes. A table built at compile time maps each alphabet byte to its 6-bit value and every other
 * byte, "=" included, to -1.
 */
#include "printing/image_base64.h"

#include <array>
#include <string>

namespace mirevale::printing {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[std::uint8_t(alphabet[i])] = std::int8_t(i);
    return table;
}

constexpr auto kTable = make_table();

std::string symbol_error(const char* what, std::uint8_t byte, std::size_t offset) {
    return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // "=" is let through here and judged by the padding checks below. Any other byte outside the
    // alphabet is reported at its offset: a space at offset 1 gives "Invalid symbol 32, offset 1."
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = std::uint8_t(text[i]);
        if (byte != '=' && kTable[byte] < 0) return make_error(symbol_error("Invalid symbol", byte, i));
    }
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const std::size_t padding = text.size() - symbols;
    // "=" may appear only in the trailing run, so "QQ==QQ==" is refused.
    if (text.substr(0, symbols).find('=') != std::string_view::npos) return make_error("Invalid padding");
    // One leftover symbol holds only six bits, too few for a byte.
    if (symbols % 4 == 1) return make_error("Invalid input length: " + std::to_string(symbols));
    static constexpr std::size_t expected_padding[] = {0, 0, 2, 1};
    // Two leftover symbols need "==" and three need "=": "QQ" without padding is refused.
    if (padding != expected_padding[symbols % 4]) return make_error("Invalid padding");

    // The last symbol of a short group carries bits beyond the data; they must be zero.
    if (symbols % 4 != 0) {
        const auto last = std::uint8_t(text[symbols - 1]);
        // Two symbols carry 12 bits for one byte, so the last symbol's low 4 bits must be 0; three
        // carry 18 bits for two bytes, leaving 2. In "QR==", R is 17 and 17 & 0x0F is 1, so it is
        // refused.
        const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
        if (kTable[last] & unused_mask) return make_error(symbol_error("Invalid last symbol", last, symbols - 1));
    }

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    // Each byte leaves with the top eight pending bits, and fewer than eight stay behind. For
    // "QQ==", Q is 16: 16 * 64 + 16 = 1040, shifted right by 4 gives 65, and nothing is left over.
    for (std::size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << 6) | std::uint32_t(kTable[std::uint8_t(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace mirevale::printing
