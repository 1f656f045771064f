/*
 * Pins read_update_info, which turns manifest text into UpdateInfo, and to_json, which writes it
 * back, covering the accepted forms and the exact error texts with line and column. Written
 * records hold only the known members, in sorted key order. Unknown members are dropped, and
 * absent or null macos and windows slots are written as null. Input may be an object or a
 * five-element array in field order. A failure names its rule and the position where reading
 * stopped.
 */
#include "shell/update_manifest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirevale::shell {
namespace {

const std::string kDownload =
    R"({"filename":"m.dmg","size":"1 MB","sizeBytes":1048576,"url":"https://x/m.dmg","platform":"macos",)"
    R"("architecture":"arm64","version":"2.0.36","app":"Mirevale"})";
// The first three fields with a trailing comma, 48 characters long; manifest() appends downloads
// and checksums to it.
const std::string kHead = R"({"app":"a","version":"2.0.36","releaseDate":"d",)";

std::string manifest(const std::string& downloads, const std::string& checksums) {
    return kHead + R"("downloads":)" + downloads + R"(,"checksums":)" + checksums + "}";
}

// Column counts the characters consumed up to the error, so empty input reports column 0 and
// "null" reports column 4.
std::string at(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

TEST(UpdateManifest, WrittenRecordsKeepExactlyTheirMembersInByteOrder) {
    // The body carries an unknown nested member and its fields in a scrambled order; the written
    // record drops the member and reorders the fields.
    const std::string body = R"({"extra":{"nested":[1,2.5,"x",true,null]},"checksums":{"macos":"abc"},)"
                             R"("downloads":{"macos":)" + kDownload + R"(},"releaseDate":"2026-01-02",)"
                             R"("app":"Mirevale","version":"2.0.36"})";
    auto info = read_update_info(body);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(to_json(info.value()).dump(),
              R"({"app":"Mirevale","checksums":{"macos":"abc","windows":null},"downloads":{"macos":{"app":"Mirevale",)"
              R"("architecture":"arm64","filename":"m.dmg","platform":"macos","size":"1 MB","sizeBytes":1048576,)"
              R"("url":"https://x/m.dmg","version":"2.0.36"},"windows":null},"releaseDate":"2026-01-02",)"
              R"("version":"2.0.36"})");
}

TEST(UpdateManifest, AcceptedForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // body, written downloads + checksums
        {manifest("{}", "{}"), R"({"macos":null,"windows":null}|{"macos":null,"windows":null})"},
        {manifest(R"({"windows":null})", R"({"macos":null})"),
         R"({"macos":null,"windows":null}|{"macos":null,"windows":null})"},
        {R"(["a","2.0.36","d",[null,null],[null,"w"]])", R"({"macos":null,"windows":null}|{"macos":null,"windows":"w"})"},
        {" \n\t" + manifest("{}", "{}") + " \r\n", R"({"macos":null,"windows":null}|{"macos":null,"windows":null})"},
    };
    for (const auto& [body, written] : cases) {
        auto info = read_update_info(body);
        ASSERT_TRUE(info.ok()) << body << "\n" << info.error();
        EXPECT_EQ(to_json(info.value().downloads).dump() + "|" + to_json(info.value().checksums).dump(), written);
    }
}

TEST(UpdateManifest, SizeBytesRange) {
    const std::string prefix = kHead + R"("downloads":{"macos":{"filename":"f","size":"s","sizeBytes":)";
    const std::string suffix =
        R"(,"url":"u","platform":"p","architecture":"a","version":"v","app":"x"}},"checksums":{}})";
    // Accepts both ends of the u64 range, 0 and 2^64 − 1.
    for (const std::string ok : {"0", "18446744073709551615"}) {
        auto info = read_update_info(prefix + ok + suffix);
        ASSERT_TRUE(info.ok()) << ok << ": " << info.error();
        EXPECT_EQ(std::to_string(info.value().downloads.macos->sizeBytes), ok);
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"\"123\"", "invalid type: string \"123\", expected u64"},
        {"null", "invalid type: null, expected u64"},
        {"true", "invalid type: boolean `true`, expected u64"},
    };
    for (const auto& [value, error] : bad) {
        auto info = read_update_info(prefix + value + suffix);
        ASSERT_FALSE(info.ok()) << value;
        // The error column falls just after the rejected number: prefix.size() + value.size().
        EXPECT_EQ(info.error(), error + at(1, prefix.size() + value.size())) << value;
    }
}

TEST(UpdateManifest, Rejections) {
    const std::string valid = manifest("{}", "{}");
    const std::string no_arch =
        R"({"filename":"f","size":"s","sizeBytes":1,"url":"u","platform":"p","version":"v","app":"x"})";
    // Stops right after the windows object that lacks "architecture", so the error column equals
    // this string's length.
    const std::string before_no_arch = kHead + R"("downloads":{"macos":)" + kDownload + R"(,"windows":)" + no_arch;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value" + at(1, 0)},
        {"   ", "EOF while parsing a value" + at(1, 3)},
        {"null", "invalid type: null, expected struct UpdateInfo" + at(1, 4)},
        {"\"x\"", "invalid type: string \"x\", expected struct UpdateInfo" + at(1, 3)},
        {"[]", "invalid length 0, expected struct UpdateInfo with 5 elements" + at(1, 2)},
        {R"(["a","b"])", "invalid length 2, expected struct UpdateInfo with 5 elements" + at(1, 9)},
        {R"(["a","2.0.36","d",[null,null],[null,null],1])", "trailing characters" + at(1, 43)},
        {R"({"version": 2})", "invalid type: integer `2`, expected a string" + at(1, 13)},
        {R"({"version": [2]})", "invalid type: sequence, expected a string" + at(1, 12)},
        {"{\n  \"app\": 1\n}", "invalid type: integer `1`, expected a string" + at(2, 10)},
        {R"({"app":"a","app":"a"})", "duplicate field `app`" + at(1, 16)},
        {R"({"app":"a"})", "missing field `version`" + at(1, 11)},
        {"{}", "missing field `app`" + at(1, 2)},
        {R"({"Version":"2.0.36","app":"a"})", "missing field `version`" + at(1, 30)},
        {kHead + R"("downloads":{}})", "missing field `checksums`" + at(1, kHead.size() + 15)},
        {kHead + R"("downloads":null)", "invalid type: null, expected struct UpdateDownloads" + at(1, 64)},
        {before_no_arch + "},\"checksums\":{}}", "missing field `architecture`" + at(1, before_no_arch.size())},
        {manifest("{}", R"({"macos":null,"macos":null})"),
         "duplicate field `macos`" + at(1, kHead.size() + 12 + 2 + 13 + 21)},
        {valid + " {}", "trailing characters" + at(1, valid.size() + 2)},
        {R"({"app":"a",})", "trailing comma" + at(1, 12)},
        {R"({"app" "a"})", "expected `:`" + at(1, 8)},
        {R"({"app":"a")", "EOF while parsing an object" + at(1, 10)},
        {R"({"app":"a\q"})", "invalid escape" + at(1, 11)},
        {R"({"x":[1,}]})", "expected value" + at(1, 9)},
        {"{\"app\":\"\xff\"}", "invalid unicode code point" + at(1, 10)},
    };
    for (const auto& [body, error] : cases) {
        auto info = read_update_info(body);
        ASSERT_FALSE(info.ok()) << body;
        EXPECT_EQ(info.error(), error) << body;
    }
}

}  // namespace
}  // namespace mirevale::shell
