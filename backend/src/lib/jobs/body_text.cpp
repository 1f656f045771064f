/*
 * Decodes a reply body into UTF-8. A byte order mark decides the encoding first and is stripped.
 * Otherwise the Content-Type charset parameter is lower-cased and mapped to a UTF-16, windows-1252
 * or UTF-8 decoder, and an unknown or missing label falls back to lossy UTF-8. response_text finds
 * the header case-insensitively.
 */
#include "jobs/body_text.h"

#include <array>
#include <cstdint>

#include "support/text.h"

namespace mirevale::jobs {

namespace {

enum class Charset { utf8, utf16le, utf16be, windows1252 };

// Changes only ASCII A-Z; bytes of 0x80 and above pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_label(std::string_view content_type) {
    // The media type before the first ';' is never read, and the first charset parameter wins. For
    // `text/html; Charset="UTF-16"`, the name lowers to "charset", the quotes are stripped and the
    // result is "utf-16".
    std::size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t end = content_type.find(';', pos);
        std::string_view param = trim_ascii(content_type.substr(pos, end == std::string_view::npos ? end : end - pos));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return ascii_lower(value);
        }
    }
    return {};
}

// Labels must match exactly, after lower-casing; any other label, including an empty one, means
// UTF-8.
Charset charset_for(std::string_view label) {
    // The labels that web clients treat as these encodings; every Latin-1 label
    // means windows-1252 there.
    static constexpr std::array<std::string_view, 3> kUtf16le = {"utf-16", "utf-16le", "unicode"};
    static constexpr std::array<std::string_view, 1> kUtf16be = {"utf-16be"};
    static constexpr std::array<std::string_view, 12> kLatin = {"windows-1252", "iso-8859-1", "iso8859-1", "iso_8859-1",
                                                                "latin1",       "l1",         "us-ascii",  "ascii",
                                                                "cp1252",       "x-cp1252",   "cp819",     "ibm819"};
    for (auto l : kUtf16le)
        if (label == l) return Charset::utf16le;
    for (auto l : kUtf16be)
        if (label == l) return Charset::utf16be;
    for (auto l : kLatin)
        if (label == l) return Charset::windows1252;
    return Charset::utf8;
}

// Uses one to four bytes by range; U+20AC, for example, becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// For the little-endian bytes 3D D8 00 DE, the pair 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600. A high surrogate without a following low one yields U+FFFD, and the next unit
// is then read again on its own. A lone low surrogate also yields U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit_at = [&](std::size_t i) -> char32_t {
        auto lo = static_cast<std::uint8_t>(bytes[little_endian ? i : i + 1]);
        auto hi = static_cast<std::uint8_t>(bytes[little_endian ? i + 1 : i]);
        return static_cast<char32_t>((hi << 8) | lo);
    };
    std::size_t i = 0;
    // Decodes only while two bytes remain, so that unit_at never reads past the end.
    while (i + 1 < bytes.size()) {
        char32_t unit = unit_at(i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                char32_t next = unit_at(i);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 2;
                    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    continue;
                }
            }
            append_utf8(out, 0xFFFD);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);  // a lone trailing byte
    return out;
}

// Only 0x80-0x9F go through the table (0x80 gives U+20AC). Every other byte is its own code point,
// so 0xE9 becomes U+00E9, which is C3 A9.
std::string decode_windows1252(std::string_view bytes) {
    // 0x80-0x9F differ from Latin-1; the five unassigned bytes map to the C1 controls.
    static constexpr std::array<char32_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char32_t>(b));
    }
    return out;
}

}  // namespace

// The byte order mark checks run before the header is consulted, so a mark overrides any charset
// the header names.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
    switch (charset_for(charset_label(content_type))) {
        case Charset::utf16le:
            return decode_utf16(body, true);
        case Charset::utf16be:
            return decode_utf16(body, false);
        case Charset::windows1252:
            return decode_windows1252(body);
        case Charset::utf8:
            break;
    }
    return text::decode_utf8_lossy(body);
}

// The loop does not stop at a match, so the last Content-Type header wins. Without one the label
// is empty, which means UTF-8.
std::string response_text(const http::Response& response) {
    std::string_view content_type;
    for (const auto& [name, value] : response.headers) {
        if (ascii_lower(name) == "content-type") content_type = value;
    }
    return decode_body_text(response.body, content_type);
}

}  // namespace mirevale::jobs
