/*
 * Tests the config writers. Pretty output of a record full of escapes and non-ASCII text must
 * equal a golden file byte for byte, and that file must read back to the same record. Members
 * absent from the input are written as null in a fixed order, while unknown input members are
 * dropped. Compact output keeps the same member order without whitespace and equals
 * config_to_json(c).dump(). Text that is not valid UTF-8 makes the writer fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace mirevale {
namespace {

std::string fixture(const std::string& name) {
    // Binary mode keeps line endings exactly as stored. A missing file reads as an empty string,
    // which the ASSERT_FALSE at the call site catches.
    std::ifstream in(std::string(MIREVALE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Config rich_record() {
    Config c;
    // The record mixes a non-ASCII URL, an empty key, quotes and backslashes, a control character,
    // empty containers and a nullopt drawerPin, so that every escaping path reaches the golden
    // comparison.
    c.domainUrl = "https://café.example/ordering";
    c.key = "";
    c.printerName = "POS80";
    c.printerMappings = nlohmann::json::parse(R"({
        "Kitchen": "POS80",
        "Bar": {"printerName": "EPSON \"TM\" \\ 1", "isThermal": true},
        "Nested": [1, 2.5, null, "\u0001\t☕"],
        "List": [],
        "Empty": {}
    })");
    c.openDrawerAfterPrint = true;
    c.drawerPin = std::nullopt;
    return c;
}

TEST(ConfigWriter, PrettyFormMatchesGoldenFileByteForByte) {
    const std::string golden = fixture("pretty_golden.json");
    ASSERT_FALSE(golden.empty());
    const auto pretty = config_to_pretty_json(rich_record());
    ASSERT_TRUE(pretty.ok()) << pretty.error();
    EXPECT_EQ(pretty.value(), golden);

    // The file reads back to the same record.
    const auto back = config_from_json_text(golden);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), rich_record());
}

TEST(ConfigWriter, AbsentMembersAreWrittenAsNullAndExtraMembersAreDropped) {
    const auto read = config_from_json_text(R"({"key":"k","old":"gone","domainUrl":"d"})");
    ASSERT_TRUE(read.ok()) << read.error();
    const auto pretty = config_to_pretty_json(read.value());
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(pretty.value(),
              "{\n"
              "  \"domainUrl\": \"d\",\n"
              "  \"key\": \"k\",\n"
              "  \"printerName\": null,\n"
              "  \"printerMappings\": null,\n"
              "  \"openDrawerAfterPrint\": null,\n"
              "  \"drawerPin\": null\n"
              "}");
}

TEST(ConfigWriter, EmptyMappingsStayOnTheMembersLine) {
    Config c{"d", "", "POS80", nlohmann::json::object(), false, false};
    const auto pretty = config_to_pretty_json(c);
    ASSERT_TRUE(pretty.ok());
    // An empty object prints inline as {} followed by a comma, not as an opened and closed block
    // on separate lines.
    EXPECT_NE(pretty.value().find("\n  \"printerMappings\": {},\n"), std::string::npos) << pretty.value();
}

TEST(ConfigWriter, CompactFormKeepsMemberOrderWithoutWhitespace) {
    // The mappings are built Z first, but nlohmann::json sorts object keys by default, so A comes
    // out before Z. The top-level member order is fixed by the writer instead.
    Config c{"https://a.example", "k", std::nullopt, {{"Z", "P"}, {"A", {{"printerName", "Q"}}}}, false, true};
    EXPECT_EQ(config_to_compact_json(c),
              R"({"domainUrl":"https://a.example","key":"k","printerName":null,)"
              R"("printerMappings":{"A":{"printerName":"Q"},"Z":"P"},"openDrawerAfterPrint":false,"drawerPin":true})");
    EXPECT_EQ(config_to_json(c).dump(), config_to_compact_json(c));
}

TEST(ConfigWriter, TextThatIsNotUtf8IsAWriterError) {
    Config c{"d", "\xff", std::nullopt, nullptr, std::nullopt, std::nullopt};
    const auto pretty = config_to_pretty_json(c);
    ASSERT_FALSE(pretty.ok());
    // The error names the offending byte's position and value: the key's single byte 0xFF sits at
    // index 0.
    EXPECT_EQ(pretty.error(), "invalid UTF-8 byte at index 0: 0xFF");
}

}  // namespace
}  // namespace mirevale
