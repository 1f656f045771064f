// The record readers' tests pin the wording of record errors; these pin the
// reader's own choices: each option against the default on the same text, and
// what a value read whole becomes.
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevale::json {
namespace {

// Reads each JSON text twice, once with the default ReaderOptions and once with serde_options, and
// compares either the compact dump of the value or the error text. The read helper wraps
// read_json_text with a callback that parses one whole value. serde_options turns on four settings
// together: UTF-8 checking, detailed escape errors, treating the end of input after a list comma
// as an unfinished list, and per-value depth counting. The other tests pin how whole values come
// out under the defaults and the wording of describe_string and format_float.
ReaderOptions serde_options() {
    ReaderOptions o;
    o.require_utf8 = true;
    o.escapes = ReaderOptions::Escapes::Detailed;
    o.list_comma_eof_is_list = true;
    o.depth = ReaderOptions::Depth::PerValue;
    return o;
}

// The value read whole, or the error text.
std::string read(const std::string& text, ReaderOptions options) {
    // The callback calls parse_value once, so the result is the single value the text holds,
    // wrapped by read_json_text as either a value or an error string.
    auto got = read_json_text<nlohmann::json>(text, options, [](Reader& r) { return r.parse_value(); });
    // dump(-1, ...) gives compact output with no indentation and no ASCII escaping. The replace
    // handler substitutes invalid UTF-8 instead of throwing, which is why the default-options
    // UTF-8 row expects "ok" rather than an error.
    return got.ok() ? "ok " + got.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                    : got.error();
}

// Each row holds one input with two expected strings, one per option set, so an option's effect
// shows against the default on the same text.
struct Case {
    const char* name;
    std::string text;
    std::string by_default;
    std::string by_serde_options;
};

TEST(JsonReader, OptionsChangeOnlyTheirOwnReports) {
    const std::vector<Case> cases = {
        {"lone trailing surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7",
         "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate without a second escape", R"("\ud800x")",
         "lone leading surrogate in hex escape at line 1 column 7", "unexpected end of hex escape at line 1 column 7"},
        {"second half out of range", R"("\ud800\u0041")", "invalid unicode code point at line 1 column 13",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"bad digit in an escape cut short", "\"\\u1x", "invalid escape at line 1 column 5",
         "EOF while parsing a string at line 1 column 5"},
        {"invalid UTF-8 inside a string", "\"\xff\"", "ok \"\xEF\xBF\xBD\"", "invalid unicode code point at line 1 column 3"},
        {"end right after a comma in a list", "[1,", "EOF while parsing a value at line 1 column 3",
         "EOF while parsing a list at line 1 column 3"},
        {"129 empty lists, one inside the other", std::string(129, '[') + std::string(129, ']'),
         "recursion limit exceeded at line 1 column 130", "ok " + std::string(129, '[') + std::string(129, ']')},
        {"a value inside 129 lists", std::string(129, '[') + "1" + std::string(129, ']'),
         "recursion limit exceeded at line 1 column 130", "recursion limit exceeded at line 1 column 129"},
        {"a value inside 128 lists", std::string(128, '[') + "1" + std::string(128, ']'),
         "ok " + std::string(128, '[') + "1" + std::string(128, ']'),
         "ok " + std::string(128, '[') + "1" + std::string(128, ']')},
    };
    // In the depth rows, 129 nested empty lists fail at column 130 by default but pass under
    // PerValue. A value inside 129 lists fails both ways, at column 130 and at column 129. A value
    // inside 128 lists passes both ways.
    for (const auto& c : cases) {
        // The trace names the row, so a failure points at the case rather than at the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.text, ReaderOptions{}), c.by_default);
        EXPECT_EQ(read(c.text, serde_options()), c.by_serde_options);
    }
}

TEST(JsonReader, ValuesReadWhole) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A repeated name keeps its last value; numbers keep their kind ("-0" an integer).
        {R"({"a":1,"b":[true,null],"a":"x"})", R"(ok {"a":"x","b":[true,null]})"},
        {"[-0,-0.0,18446744073709551615,18446744073709551616,-9223372036854775808]",
         "ok [0,-0.0,18446744073709551615,1.8446744073709552e+19,-9223372036854775808]"},
        // A position through a line end is that of the next line's start.
        {"1.\n", "invalid number at line 2 column 0"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    };
    // Streaming the text into the failure message shows which input failed.
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text, ReaderOptions{}), expected) << text;
}

TEST(JsonReader, WordingOfFoundValues) {
    EXPECT_EQ(describe_string("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\"");
    const std::vector<std::pair<double, std::string>> floats = {
        {1000.0, "1000.0"}, {1.5, "1.5"}, {1e30, "1e30"}, {0.001, "0.001"}, {-0.0, "-0.0"}, {1.5e-7, "1.5e-7"},
    };
    // Whole numbers keep ".0", and negative zero keeps its sign. 1e30 and 1.5e-7 take exponent
    // form, but 0.001 is written out in full.
    for (const auto& [value, text] : floats) EXPECT_EQ(format_float(value), text) << text;
}

}  // namespace
}  // namespace mirevale::json
