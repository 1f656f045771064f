// A strict, streaming JSON reader for records whose errors must say where they
// were found ("missing field `key` at line 3 column 1"). nlohmann's parser does
// not expose positions in a way that allows this, so the records the program
// reads with such errors (the config file, the update manifest) walk the text
// with this reader and build their values as they go. Being streaming matters:
// the first problem met in reading order is the one reported, even when the text
// is also broken further on.
//
// Positions count bytes; the column is that of the last byte counted, 0 right
// after a line end. Messages follow serde_json's wording, which the tools that
// write these files use as well.
//
// The reader throws ReadFailure while it walks; read_json_text() turns that into
// an error value, so nothing leaves a record reader as an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::json {

struct ReadFailure {
    std::string message;
    // A record reader may raise its own errors (a missing member) unpositioned,
    // and position them once it has seen where the record ends.
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;

    // "message at line L column C".
    std::string text() const;
};

// A number as it stood in the text.
struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view token;
};

// The points where the two record formats read with this reader were written
// to report malformed text differently. Both stay as they are.
struct ReaderOptions {
    // Strings must be valid UTF-8; otherwise "invalid unicode code point" just
    // after the closing quotation mark.
    bool require_utf8 = false;
    // \u escapes that do not make a code point. Compact: a lone trailing half is
    // "invalid unicode code point", a leading half without "\u" right after it is
    // "lone leading surrogate in hex escape", and escapes are read digit by digit.
    // Detailed: serde_json's texts ("unexpected end of hex escape", a lone
    // trailing half as "lone leading surrogate in hex escape"), and an escape
    // cut short by the end of the text is "EOF while parsing a string" at once.
    enum class Escapes { Compact, Detailed } escapes = Escapes::Compact;
    // End of text right after a comma in a list: "EOF while parsing a value"
    // (false) or "EOF while parsing a list" (true).
    bool list_comma_eof_is_list = false;
    // Nesting limit of 128. PerContainer: the 129th container opened inside a
    // value fails, positioned through the byte after its bracket. PerValue: any
    // value nested more than 128 deep fails, positioned where it starts.
    enum class Depth { PerContainer, PerValue } depth = Depth::PerContainer;
};

class Reader {
public:
    explicit Reader(std::string_view text, ReaderOptions options = {});

    // --- positions and errors ---------------------------------------------------
    // Everything before the current byte.
    ReadFailure error(std::string message) const;
    // Everything through the byte about to be read (or all of the text at its end).
    ReadFailure peek_error(std::string message) const;
    static ReadFailure custom(std::string message);
    // Positions an unpositioned failure at the current byte.
    ReadFailure fix(ReadFailure failure) const;

    // --- bytes ------------------------------------------------------------------
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    char peek_or_null() const { return at_end() ? '\0' : s_[i_]; }
    void eat() { ++i_; }
    // Skips blanks; true when a byte follows.
    bool skip_ws();

    // --- tokens -------------------------------------------------------------------
    // The rest of a literal whose first byte was eaten ("ull" after 'n').
    void parse_ident(std::string_view rest);
    // After the opening quotation mark; eats the closing one.
    std::string parse_str();
    // After an optional '-' was eaten (positive is false then).
    Number parse_number(bool positive);
    // After blanks and the member's ':' ("expected `:`").
    void object_colon();

    // Any value, with a repeated member name keeping its last value. `nesting`
    // is how many containers of the record's own values enclose it.
    nlohmann::json parse_value(int nesting = 0);

private:
    std::uint32_t hex4();
    void parse_escape(std::string& out);
    nlohmann::json parse_list(int nesting);
    nlohmann::json parse_object(int nesting);
    void enter_container(int nesting) const;

    std::string_view s_;
    std::size_t i_ = 0;
    ReaderOptions options_;
};

// --- wording of the errors records raise ------------------------------------------

// "invalid type: null, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "invalid length 2, expected struct X with 5 elements".
std::string invalid_length(std::size_t length, std::string_view expected);

// How a found value is named in serde_json's type errors: "integer `7`",
// "floating point `1000.0`", "string \"x\"".
std::string describe(const Number& number);
std::string describe_string(std::string_view s);
// The shortest form of a double that reads back the same, as serde_json writes
// it in messages: "1000.0", "1.5", "1e30", "0.001".
std::string format_float(double value);

// Runs `read` over `text`; a ReadFailure becomes its text as the error.
template <typename T, typename F>
Result<T> read_json_text(std::string_view text, ReaderOptions options, F&& read) {
    Reader reader(text, options);
    try {
        return read(reader);
    } catch (const ReadFailure& failure) {
        return make_error(failure.text());
    }
}

}  // namespace mirevale::json
