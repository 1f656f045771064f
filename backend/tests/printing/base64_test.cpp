/*
 * Tests decode_base64 against a table of rejected inputs with their exact error texts, and against
 * canonical texts and generated byte runs encoded by the test helper. The error texts show which
 * check reports first for each input.
 */
#include <gtest/gtest.h>

#include "printing/image_base64.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

TEST(Base64, RefusesAnythingButCanonicalStandardBase64) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Symbol errors give the byte value and its offset. Length errors count only the symbols
    // before the padding, so Q=== reports 1. The last-symbol errors reject leftover bits that
    // would not fit in a byte: in QR==, R carries nonzero low bits, so it is reported at offset 1.
    const std::vector<Case> cases{
        {"data:image/png;base64,iVBORw0KGgo=", "Invalid symbol 58, offset 4."},
        {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
        {"QUJD\r\nREVG", "Invalid symbol 13, offset 4."},
        {"QUJD REVG", "Invalid symbol 32, offset 4."},
        {" QUJD", "Invalid symbol 32, offset 0."},
        {"QUJDREVG\n", "Invalid symbol 10, offset 8."},
        {"-_-_", "Invalid symbol 45, offset 0."},
        {"QU\xC3\xA9", "Invalid symbol 195, offset 2."},
        {"QQ==\n", "Invalid symbol 10, offset 4."},
        {"QQ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QQ===", "Invalid padding"},
        {"QUJD====", "Invalid padding"},
        {"QUJD=", "Invalid padding"},
        {"QQ==QQ==", "Invalid padding"},
        {"=QUJ", "Invalid padding"},
        {"=", "Invalid padding"},
        {"Q", "Invalid input length: 1"},
        {"Q===", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QUJDREVGQR==", "Invalid last symbol 82, offset 9."},
    };
    for (const auto& c : cases) {
        auto result = decode_base64(c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(Base64, DecodesCanonicalText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QUJDRA==", "ABCD"}, {"+/+/", "\xFB\xFF\xBF"}};
    for (const auto& [text, expected] : cases) {
        auto result = decode_base64(text);
        ASSERT_TRUE(result.ok()) << text << ": " << result.error();
        EXPECT_EQ(std::string(result.value().begin(), result.value().end()), expected) << text;
    }
    std::vector<std::uint8_t> every_byte;
    for (int round = 0; round < 3; ++round) {
        // The product wraps to eight bits, so each round gives a different byte pattern; for
        // example, b = 200 in round 1 gives 400, which is stored as 144.
        for (int b = 0; b < 256; ++b) every_byte.push_back(std::uint8_t(b * (round + 1)));
        every_byte.pop_back();  // vary the length modulo 3
        // Each round checks a round trip through the test encoder, so the decoder must give back
        // the exact bytes.
        auto result = decode_base64(testing::to_base64(every_byte));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), every_byte);
    }
}

}  // namespace
}  // namespace mirevale::printing
