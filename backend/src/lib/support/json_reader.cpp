/*
 * Walks JSON text byte by byte, keeping an index into a borrowed string_view, and throws a
 * positioned ReadFailure at the first malformed byte met in reading order. parse_value dispatches
 * on a value's first byte to literals, strings, numbers, lists and objects. Lists and objects
 * recurse with a nesting count, checked against a limit of 128 either per container or per value.
 * Line and column are counted only when a failure is built: error() counts the bytes before the
 * index, and peek_error() also counts the byte about to be read. The free functions at the end
 * build the message texts, including serde-style float formatting.
 */
#include "support/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "support/text.h"

namespace mirevale::json {

namespace {

// Shared by both Depth modes: enter_container fails at the 129th enclosing container, and
// parse_value fails at a nesting above 128.
constexpr int kDepthLimit = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ReadFailure::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Reader::Reader(std::string_view text, ReaderOptions options) : s_(text), options_(options) {}

// --- positions and errors -------------------------------------------------------

ReadFailure Reader::error(std::string message) const {
    ReadFailure f{std::move(message), true, 1, 0};
    // The s_.size() bound stops the count at the end of the text even if i_ has run past it.
    for (std::size_t j = 0; j < i_ && j < s_.size(); ++j) {
        if (s_[j] == '\n') {
            ++f.line;
            f.column = 0;
        } else {
            ++f.column;
        }
    }
    return f;
}

ReadFailure Reader::peek_error(std::string message) const {
    ReadFailure f = error(std::move(message));
    // At the end of the text nothing is added, so the position stays at the last byte.
    if (i_ < s_.size()) {
        if (s_[i_] == '\n') {
            ++f.line;
            f.column = 0;
        } else {
            ++f.column;
        }
    }
    return f;
}

// Line and column stay 0 and positioned stays false until fix() places it.
ReadFailure Reader::custom(std::string message) { return ReadFailure{std::move(message)}; }

ReadFailure Reader::fix(ReadFailure failure) const {
    // A failure that already has a position keeps it; only unpositioned ones take the current
    // byte.
    if (failure.positioned) return failure;
    return error(std::move(failure.message));
}

bool Reader::skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) eat();
    // Returning whether a byte follows lets callers turn a false result straight into their EOF
    // error.
    return !at_end();
}

// --- tokens -----------------------------------------------------------------------

void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) throw error("EOF while parsing a value");
        const char next = peek();
        // The byte is eaten before the comparison, so a mismatch is positioned on the wrong byte:
        // for "trxe", 't' and 'r' are eaten, then 'x', and the error counts three bytes, giving
        // column 3.
        eat();
        if (next != expected) throw error("expected ident");
    }
}

std::string Reader::parse_str() {
    std::string out;
    // Plain runs are copied with one append each, from segment_start up to the quotation mark or
    // backslash.
    std::size_t segment_start = i_;
    for (;;) {
        if (at_end()) throw error("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            out.append(s_.substr(segment_start, i_ - segment_start));
            eat();
            // The check runs on the finished string after the closing quote is eaten, so the
            // failure is positioned just past that quote.
            if (options_.require_utf8 && !text::is_valid_utf8(out)) throw error("invalid unicode code point");
            return out;
        }
        if (c == '\\') {
            out.append(s_.substr(segment_start, i_ - segment_start));
            eat();
            parse_escape(out);
            // The next plain run starts after the escape parse_escape consumed.
            segment_start = i_;
            continue;
        }
        eat();
        // The cast makes bytes 0x80 and above pass here, since UTF-8 is checked separately. The
        // byte is eaten first, so the position includes the control byte.
        if (c < 0x20) throw error("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

std::uint32_t Reader::hex4() {
    // In Detailed mode, fewer than four bytes left fails at once, positioned at the end of the
    // text. Compact mode fails at the first missing or bad digit instead.
    if (options_.escapes == ReaderOptions::Escapes::Detailed && s_.size() - i_ < 4) {
        i_ = s_.size();
        throw error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) throw error("EOF while parsing a string");
        const char c = peek();
        eat();
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            throw error("invalid escape");
        }
        // Each digit shifts one hex place: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

void Reader::parse_escape(std::string& out) {
    if (at_end()) throw error("EOF while parsing a string");
    const char c = peek();
    eat();
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: throw error("invalid escape");
    }
    const bool detailed = options_.escapes == ReaderOptions::Escapes::Detailed;
    // This is the message for a trailing half with no leading half, and for a leading half
    // followed by something other than a trailing half.
    const char* unpaired = detailed ? "lone leading surrogate in hex escape" : "invalid unicode code point";
    std::uint32_t cp = hex4();
    // A trailing half (DC00 to DFFF) cannot start a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw error(unpaired);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (detailed) {
            if (at_end()) throw error("EOF while parsing a string");
            if (peek() != '\\') throw error("unexpected end of hex escape");
            eat();
            if (at_end()) throw error("EOF while parsing a string");
            const char u = peek();
            eat();
            if (u != 'u') throw error("unexpected end of hex escape");
        } else {
            // Both "\" and "u" must be present. Otherwise nothing is eaten and the failure is
            // positioned right after the first escape's four digits.
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                throw error("lone leading surrogate in hex escape");
            }
            i_ += 2;
        }
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) throw error(unpaired);
        // Joins the halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, cp);
}

Number Reader::parse_number(bool positive) {
    // For a negative number the '-' was already eaten, so the token starts one byte back and spans
    // the whole literal.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) throw error("EOF while parsing a value");
    const char first = peek();
    eat();
    bool is_float = false;
    bool overflow = false;
    std::uint64_t significand = 0;
    if (first == '0') {
        // A leading zero may not be followed by another digit ("01"); the failure is positioned
        // through that digit.
        if (is_digit(peek_or_null())) throw peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek_or_null())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // significand * 10 + digit fits only if significand <= (max - digit) / 10. Once
            // overflow is set, later digits are still eaten but not added, and the number is read
            // as a float from its token.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        throw error("invalid number");
    }
    if (peek_or_null() == '.') {
        is_float = true;
        eat();
        if (!is_digit(peek_or_null())) {
            // "1." at the end of the text and "1.x" get different messages.
            if (at_end()) throw peek_error("EOF while parsing a value");
            throw peek_error("invalid number");
        }
        while (is_digit(peek_or_null())) eat();
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        eat();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        if (at_end()) throw error("EOF while parsing a value");
        const char d = peek();
        eat();
        // An exponent needs at least one digit after its optional sign. The byte is eaten before
        // the check, so the position includes it.
        if (!is_digit(d)) throw error("invalid number");
        while (is_digit(peek_or_null())) eat();
    }
    Number n;
    n.token = s_.substr(start, i_ - start);
    if (is_float || overflow) {
        // strtod needs a null-terminated string, which the string_view token does not give, so the
        // token is copied first. A result of infinity, as for "1e400", fails.
        const std::string token(n.token);
        n.kind = Number::Float;
        n.f = std::strtod(token.c_str(), nullptr);
        if (std::isinf(n.f)) throw error("number out of range");
        return n;
    }
    if (positive) {
        n.kind = Number::Unsigned;
        n.u = significand;
    } else if (significand == 0 ||
               significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Float;
        n.f = -static_cast<double>(significand);
    } else {
        n.kind = Number::Signed;
        // Unsigned negation wraps to 2^64 - significand, which converts to -significand. This
        // reaches the int64 minimum for 2^63, which negating a signed value could not.
        n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
}

void Reader::object_colon() {
    // The end of the text, or any byte but ':' after a key, fails positioned through the byte
    // peeked.
    if (!skip_ws()) throw peek_error("EOF while parsing an object");
    if (peek() != ':') throw peek_error("expected `:`");
    eat();
}

// --- values ---------------------------------------------------------------------

void Reader::enter_container(int nesting) const {
    // nesting counts the containers enclosing this one, so the container at nesting 128 is the
    // 129th and fails. Its bracket was already eaten, so peek_error counts through the byte after
    // it.
    if (options_.depth == ReaderOptions::Depth::PerContainer && nesting + 1 > kDepthLimit) {
        throw peek_error("recursion limit exceeded");
    }
}

nlohmann::json Reader::parse_value(int nesting) {
    // Checked before blanks are skipped, so the position is the byte just before any blanks in
    // front of the value.
    if (options_.depth == ReaderOptions::Depth::PerValue && nesting > kDepthLimit) {
        throw error("recursion limit exceeded");
    }
    if (!skip_ws()) throw peek_error("EOF while parsing a value");
    const char c = peek();
    switch (c) {
        case 'n': eat(); parse_ident("ull"); return nullptr;
        case 't': eat(); parse_ident("rue"); return true;
        case 'f': eat(); parse_ident("alse"); return false;
        case '"': eat(); return parse_str();
        case '[': eat(); return parse_list(nesting);
        case '{': eat(); return parse_object(nesting);
        default: break;
    }
    if (c != '-' && !is_digit(c)) throw peek_error("expected value");
    // Eating the '-' here makes parse_number take positive as false and start its token one byte
    // back.
    if (c == '-') eat();
    // nlohmann turns the well-formed token into the kinds of number (unsigned,
    // signed, float; "-0" an integer) the rest of the program handles.
    return nlohmann::json::parse(parse_number(c != '-').token);
}

nlohmann::json Reader::parse_list(int nesting) {
    enter_container(nesting);
    nlohmann::json list = nlohmann::json::array();
    if (!skip_ws()) throw peek_error("EOF while parsing a list");
    // "[]" is handled before the loop so an empty list is not read as a missing value.
    if (peek() == ']') {
        eat();
        return list;
    }
    for (;;) {
        list.push_back(parse_value(nesting + 1));
        if (!skip_ws()) throw peek_error("EOF while parsing a list");
        if (peek() == ']') {
            eat();
            return list;
        }
        if (peek() != ',') throw peek_error("expected `,` or `]`");
        eat();
        if (skip_ws() && peek() == ']') throw peek_error("trailing comma");
        // At the end of the text after a comma, this option raises the list's message. Otherwise
        // the loop goes on and parse_value reports "EOF while parsing a value".
        if (at_end() && options_.list_comma_eof_is_list) throw peek_error("EOF while parsing a list");
    }
}

nlohmann::json Reader::parse_object(int nesting) {
    enter_container(nesting);
    nlohmann::json object = nlohmann::json::object();
    if (!skip_ws()) throw peek_error("EOF while parsing an object");
    if (peek() == '}') {
        eat();
        return object;
    }
    for (;;) {
        // On later rounds this covers the end of the text after a comma, giving the object's EOF
        // message.
        if (!skip_ws()) throw peek_error("EOF while parsing an object");
        if (peek() != '"') throw peek_error("key must be a string");
        eat();
        std::string name = parse_str();
        object_colon();
        // operator[] replaces an earlier member of the same name, so the last value wins.
        object[name] = parse_value(nesting + 1);
        if (!skip_ws()) throw peek_error("EOF while parsing an object");
        if (peek() == '}') {
            eat();
            return object;
        }
        if (peek() != ',') throw peek_error("expected `,` or `}`");
        eat();
        if (skip_ws() && peek() == '}') throw peek_error("trailing comma");
    }
}

// --- wording ----------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string format_float(double value) {
    // Zero is handled first so the sign of negative zero is kept as "-0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest form that reads back the same: 1500 becomes
    // "1.5e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::stoi(sci.substr(e_pos + 1));
    const int length = static_cast<int>(digits.size());
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    // kk is how many digits stand before the decimal point. For 1000: digits "1", exp10 3, k 3, kk
    // 4, giving "1000.0". For 1.5: digits "15", k -1, kk 1, giving "1.5".
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

std::string describe_string(std::string_view s) { return "string " + text::debug_quoted(s); }

}  // namespace mirevale::json
