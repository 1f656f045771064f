/*
 * Tests the config reading functions against tables of inputs: config_from_json_text on raw text,
 * config_from_json_value on already parsed JSON, and parse_printer_mapping on single mapping
 * entries. Each row pairs an input with either the Config it must yield or the exact error message
 * it must produce. Text errors end with a line and column; value errors carry no position. Every
 * row runs under SCOPED_TRACE so a failure names its row, and the record helper builds the
 * expected Config with absent optional members by default.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace mirevale {
namespace {

// Fills the six Config members in positional order: domainUrl, key, printerName, printerMappings,
// openDrawerAfterPrint, drawerPin. The defaults are nullopt and a JSON null, which is what the
// reader yields when a member is missing or explicitly null, so rows only spell out the members
// they set.
Config record(std::string domain, std::string key, std::optional<std::string> printer = std::nullopt,
              nlohmann::json mappings = nullptr, std::optional<bool> open = std::nullopt,
              std::optional<bool> pin = std::nullopt) {
    return Config{std::move(domain), std::move(key), std::move(printer), std::move(mappings), open, pin};
}

// Exactly one outcome is checked per row: when expected holds a Config, error stays empty and is
// ignored; when expected is nullopt, error is compared verbatim, including its position.
struct TextCase {
    const char* name;
    std::string text;
    std::optional<Config> expected;  // or the error below
    std::string error;
};

TEST(ConfigReader, FromTextTable) {
    // Duplicates are treated unevenly: a repeated required member such as key is an error, a
    // repeated unknown member like x is skipped, and a repeated name inside printerMappings keeps
    // its last value. The array form is positional and must hold exactly six elements. Five
    // elements are reported at the closing bracket, column 23 of ["d","k",null,{},false]. A
    // seventh element instead surfaces as trailing characters at column 29, where the extra 1
    // starts. Empty text reports column 0.
    const std::vector<TextCase> cases = {
        {"only the two required members", R"({"domainUrl":"https://a.example","key":"k"})",
         record("https://a.example", "k"), ""},
        {"all six, nulls for the optional ones",
         R"({"domainUrl":"d","key":"k","printerName":null,"printerMappings":null,"openDrawerAfterPrint":null,"drawerPin":null})",
         record("d", "k"), ""},
        {"members in any order, extra members skipped whatever they hold",
         R"({"drawerPin":true,"legacy":{"x":[1,{"y":null}]},"key":"k","printerName":"POS80","domainUrl":"d","x":1,"x":2})",
         record("d", "k", "POS80", nullptr, std::nullopt, true), ""},
        {"surrounding whitespace", "\n \t{\"domainUrl\":\"d\",\"key\":\"\"}\r\n  ", record("d", ""), ""},
        {"escapes and UTF-8", R"({"domainUrl":"caf\u00e9 ☕ \"q\" \\ \/","key":"\ud83d\ude00\n"})",
         record("café ☕ \"q\" \\ /", "😀\n"), ""},
        {"printerMappings any value; a repeated inner name keeps its last value",
         R"({"domainUrl":"d","key":"k","printerMappings":{"A":"P1","B":{"printerName":"P2","isThermal":true},"A":"P3"}})",
         record("d", "k", std::nullopt,
                nlohmann::json{{"A", "P3"}, {"B", {{"printerName", "P2"}, {"isThermal", true}}}}),
         ""},
        {"printerMappings as a number", R"({"domainUrl":"d","key":"k","printerMappings":-1.5e2})",
         record("d", "k", std::nullopt, -150.0), ""},
        {"array form, six elements", R"(["d","k",null,{},false,true])",
         record("d", "k", std::nullopt, nlohmann::json::object(), false, true), ""},

        {"key twice", "{\n  \"domainUrl\": \"d\",\n  \"key\": \"a\",\n  \"key\": \"b\"\n}", std::nullopt,
         "duplicate field `key` at line 4 column 8"},
        {"domainUrl null", "{\n\"domainUrl\": null,\n\"key\": \"\"\n}", std::nullopt,
         "invalid type: null, expected a string at line 2 column 18"},
        {"key missing", "{\n  \"domainUrl\": \"d\"\n}", std::nullopt, "missing field `key` at line 3 column 1"},
        {"domainUrl missing", R"({"key":"k"})", std::nullopt, "missing field `domainUrl` at line 1 column 11"},
        {"flag as a string", R"({"domainUrl":"d","key":"k","drawerPin":"yes"})", std::nullopt,
         "invalid type: string \"yes\", expected a boolean at line 1 column 45"},
        {"printerName as a number", R"({"domainUrl":"d","key":"k","printerName":7})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 43"},
        {"key as an object", R"({"domainUrl":"d","key":{}})", std::nullopt,
         "invalid type: map, expected a string at line 1 column 24"},
        {"array of five", R"(["d","k",null,{},false])", std::nullopt,
         "invalid length 5, expected struct Config with 6 elements at line 1 column 23"},
        {"array of seven", R"(["d","k",null,{},false,true,1])", std::nullopt,
         "trailing characters at line 1 column 29"},
        {"array element of the wrong type", R"(["d",5,null,null,null,null])", std::nullopt,
         "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"a number", "3", std::nullopt, "invalid type: integer `3`, expected struct Config at line 1 column 1"},
        {"a string", R"("x")", std::nullopt,
         "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"trailing characters", R"({"domainUrl":"","key":""} x)", std::nullopt,
         "trailing characters at line 1 column 27"},
        {"two records", R"({"domainUrl":"","key":""}{})", std::nullopt, "trailing characters at line 1 column 26"},
        {"empty text", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"cut off after a comma", R"({"domainUrl":"d",)", std::nullopt,
         "EOF while parsing an object at line 1 column 17"},
        {"cut off inside a string", R"({"domainUrl":"d)", std::nullopt, "EOF while parsing a string at line 1 column 15"},
        {"key not a string", "{1:2}", std::nullopt, "key must be a string at line 1 column 2"},
        {"missing colon", R"({"domainUrl" "d"})", std::nullopt, "expected `:` at line 1 column 14"},
        {"trailing comma", R"({"domainUrl":"d","key":"k",})", std::nullopt, "trailing comma at line 1 column 28"},
        {"bad literal", R"({"domainUrl":"d","key":"k","drawerPin":tru})", std::nullopt,
         "expected ident at line 1 column 43"},
        {"raw control character in a string", "{\"domainUrl\":\"a\tb\",\"key\":\"\"}", std::nullopt,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {"lone surrogate", R"({"domainUrl":"\ud800","key":""})", std::nullopt,
         "lone leading surrogate in hex escape at line 1 column 20"},
        {"leading zero", R"({"domainUrl":"d","key":"k","x":01})", std::nullopt, "invalid number at line 1 column 33"},
        {"number out of range", R"({"domainUrl":"d","key":"k","x":1e999})", std::nullopt,
         "number out of range at line 1 column 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = config_from_json_text(c.text);
        if (c.expected) {
            // ASSERT returns from the whole test, so a failing row stops the remaining rows, and
            // value() is never read from a failed result.
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// 100000 unclosed brackets would exhaust the stack in a naive recursive parser, so the reader must
// return an error instead. Only the message prefix is checked, because the reported column depends
// on the depth at which the limit stops the parse.
TEST(ConfigReader, DeepNestingIsRefusedNotCrashed) {
    std::string text = R"({"domainUrl":"d","key":"k","printerMappings":)";
    text += std::string(100000, '[');
    const auto got = config_from_json_text(text);
    ASSERT_FALSE(got.ok());
    // rfind with start position 0 can only match at index 0, so a result of 0 is a starts-with
    // test.
    EXPECT_EQ(got.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << got.error();
}

// Same shape as TextCase, but the input is already a parsed nlohmann::json value.
struct ValueCase {
    const char* name;
    nlohmann::json value;
    std::optional<Config> expected;
    std::string error;
};

TEST(ConfigReader, FromValueTable) {
    // Errors here carry no line or column. A seven-element array gets a length message rather than
    // "trailing characters", because the whole array is known in advance. A float key reports
    // "floating point `1.5`", separately from integers.
    const std::vector<ValueCase> cases = {
        {"object with the required members", {{"domainUrl", "d"}, {"key", "k"}, {"extra", {1, 2}}},
         record("d", "k"), ""},
        {"full object",
         {{"domainUrl", "d"},
          {"key", "k"},
          {"printerName", "POS80"},
          {"printerMappings", {{"A", "P"}}},
          {"openDrawerAfterPrint", true},
          {"drawerPin", false}},
         record("d", "k", "POS80", {{"A", "P"}}, true, false), ""},
        {"array of six", nlohmann::json::array({"d", "k", nullptr, nlohmann::json::object(), false, true}),
         record("d", "k", std::nullopt, nlohmann::json::object(), false, true), ""},
        {"domainUrl missing", {{"key", "k"}}, std::nullopt, "missing field `domainUrl`"},
        {"key missing", {{"domainUrl", "d"}}, std::nullopt, "missing field `key`"},
        {"domainUrl null", {{"domainUrl", nullptr}, {"key", ""}}, std::nullopt,
         "invalid type: null, expected a string"},
        {"key a float", {{"domainUrl", ""}, {"key", 1.5}}, std::nullopt,
         "invalid type: floating point `1.5`, expected a string"},
        {"flag a number", {{"domainUrl", "d"}, {"key", "k"}, {"drawerPin", 1}}, std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {"array of five", nlohmann::json::array({"d", "k", nullptr, nlohmann::json::object(), false}), std::nullopt,
         "invalid length 5, expected struct Config with 6 elements"},
        {"array of seven", nlohmann::json::array({"d", "k", nullptr, nullptr, false, true, 1}), std::nullopt,
         "invalid length 7, expected fewer elements in array"},
        {"a number", 3, std::nullopt, "invalid type: integer `3`, expected struct Config"},
        {"null", nullptr, std::nullopt, "invalid type: null, expected struct Config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = config_from_json_value(c.value);
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// A string maps to itself, and an object maps to its printerName when that member is a string.
// Everything else gives the empty string: a non-string printerName, a missing one, an empty
// object, null, a number, a bool or an array. So "" cannot tell an empty name from an unusable
// entry.
TEST(ParsePrinterMapping, Table) {
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {"POS80", "POS80"},
        {"", ""},
        {{{"printerName", "Kitchen 1"}}, "Kitchen 1"},
        {{{"printerName", "Kitchen 1"}, {"isThermal", true}}, "Kitchen 1"},
        {{{"printerName", 5}, {"isThermal", true}}, ""},
        {{{"isThermal", true}}, ""},
        {nlohmann::json::object(), ""},
        {nullptr, ""},
        {42, ""},
        {true, ""},
        {nlohmann::json::array({"POS80"}), ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_printer_mapping(value), expected) << value.dump();
    }
}

}  // namespace
}  // namespace mirevale
