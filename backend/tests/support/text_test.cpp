#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace mirevale::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    std::string input;
    std::string expected;
};

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {"K\xC3\xBC\x63he \xE2\x82\xAC \xF0\x9F\x98\x80", "K\xC3\xBC\x63he \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // The example of the Unicode standard (Table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"Hello \xF0\x90\x80World", "Hello " + R + "World"},  // truncated 4-byte sequence: one
        {"\xE2\x82", R},                                      // truncated at the end
        {"\xC0\xAF", R + R},                                  // overlong lead: each byte
        {"\xE0\x80\xAF", R + R + R},                          // overlong 3-byte form
        {"\xED\xA0\x80", R + R + R},                          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF\xFE", R + R},
        {"\x80x", R + "x"},
        {"\xC2", R},
        {"a\xE2\x82"
         "b",
         "a" + R + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const Case cases[] = {
        {"", ""},
        {"  Kitchen  ", "Kitchen"},
        {"\t\n\v\f\r Front Desk \r\n", "Front Desk"},
        {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},  // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8A"
         "a b"
         "\xE2\x80\xA8\xE2\x80\xA9",
         "a b"},                                                     // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the BOM
        {"a \xC2\xA0 b", "a \xC2\xA0 b"},                            // inside stays
        {" \xFF ", "\xFF"},                                          // invalid bytes are kept, not white space
        {" \t\xE3\x80\x80 ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(Unicode, LowerCaseFollowsFullMappingsAndFinalSigma) {
    const Case cases[] = {
        {"", ""},
        {"POS80 Kitchen", "pos80 kitchen"},
        {"THERMAL80", "thermal80"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot (one becomes two)
        {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},
        {"I", "i"},                    // no Turkish rule: locale independent
        {"\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
        {"\xE2\x84\xAA", "k"},         // Kelvin sign
        {"\xC7\x85", "\xC7\x86"},      // titlecase Dž -> dž
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9D\xD0\xA2\xD0\x95\xD0\xA0",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80"},  // ПРИНТЕР
        // Final_Sigma: capital sigma at the end of a word becomes ς, elsewhere σ.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
        {"\xCE\xA3", "\xCF\x83"},                                                  // alone: σ
        {"A\xCE\xA3 B", "a\xCF\x82 b"},
        {"A\xCE\xA3'", "a\xCF\x82'"},                      // case-ignorable after
        {"A'\xCE\xA3", "a'\xCF\x82"},                      // case-ignorable before
        {"A\xCE\xA3'B", "a\xCF\x83'b"},                    // cased after the ignorable
        {"A\xCE\xA3\xCC\x81", "a\xCF\x82\xCC\x81"},        // combining mark after
        {"1\xCE\xA3", "1\xCF\x83"},                        // digit is not cased
        {"\xE2\x85\xA0\xCE\xA3", "\xE2\x85\xB0\xCF\x82"},  // Ⅰ (Other_Uppercase) is cased
        // Invalid bytes become U+FFFD first.
        {"AB\xFF", "ab\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower_unicode(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(Url, PercentEncodesOnePathSegment) {
    const Case cases[] = {
        {"", ""},
        {"123", "123"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"..", ".."},
        {"%", "%25"},
        {"\"abc\"", "%22abc%22"},
        {"\xC3\xBC", "%C3%BC"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode_path_segment(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

}  // namespace
}  // namespace mirevale::text
