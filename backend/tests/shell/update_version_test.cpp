/*
 * Pins the version parser and ordering, the plain-file-name rule and the fixed app version reply.
 * compare reduces compare_versions to -1, 0 or 1, and returns 99 when either side fails to parse,
 * so every expectation on that case fails. The ordering table shows that a pre-release ranks below
 * its release and that numeric identifiers compare by value and below alphanumeric ones. It also
 * shows that build metadata is compared too, ranking a release below the same version with build
 * metadata. File names are checked under both rule sets and under the platform's own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/update.h"

namespace mirevale::shell {
namespace {

int compare(const std::string& a, const std::string& b) {
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    EXPECT_TRUE(va.ok()) << a;
    EXPECT_TRUE(vb.ok()) << b;
    // 99 lies outside -1..1, so a parse failure can never pass as a result.
    if (!va.ok() || !vb.ok()) return 99;
    const auto c = compare_versions(va.value(), vb.value());
    // Only the sign of compare_versions is kept, so callers may return any magnitude.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Versions, AgainstTheRunningVersion) {
    // Whether a manifest version counts as an update over 2.0.35.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2.0.35", false},        {"2.0.36", true},       {"2.1.0-beta.1", true},  {"2.0.35-rc.1", false},
        {"2.0.35+build.7", true}, {"2.0.34", false},      {"10.0.0", true},        {"1.99.99", false},
        {"2.0.100", true},        {"3.0.0-0", true},      {"2.0.36-alpha", true},
    };
    for (const auto& [latest, update] : cases) {
        // Only a strictly greater result counts as an update. Example: 2.0.35+build.7 ranks above
        // 2.0.35 and counts, while 2.0.35-rc.1 ranks below it.
        EXPECT_EQ(compare(latest, std::string(kCurrentVersion)) > 0, update) << latest;
    }
}

TEST(Versions, Ordering) {
    // Each version ranks strictly below the next.
    const std::vector<std::string> ascending = {
        "1.0.0-0",       "1.0.0-1",        "1.0.0-2",         "1.0.0-10",       "1.0.0-a",  "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",    "1.0.0",          "1.0.0+0",         "1.0.0+1",        "1.0.0+01", "1.0.0+2",
        "1.0.0+10",      "1.0.0+a",        "1.0.0+a.1",       "1.0.0+b",        "1.0.1",    "1.1.0",
        "2.0.0",         "18446744073709551615.0.0",
    };
    // Each adjacent pair is checked in both directions, so a comparison that always returned -1
    // would fail. For example, -2 < -10 is by value, -10 < -a puts numbers first, and +1 < +01 <
    // +2.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_EQ(compare(ascending[i], ascending[i + 1]), -1) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare(ascending[i + 1], ascending[i]), 1) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(compare("1.0.0+0.a", "1.0.0+0.a"), 0);
    EXPECT_EQ(compare("1.0.0-a.b", "1.0.0-a.b"), 0);
}

TEST(Versions, ParserRejections) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty string, expected a semver version"},
        {"v2.0.36", "unexpected character 'v' while parsing major version number"},
        {"2.0", "unexpected end of input while parsing minor version number"},
        {"2", "unexpected end of input while parsing major version number"},
        {"2.", "unexpected end of input while parsing minor version number"},
        {"02.0.0", "invalid leading zero in major version number"},
        {"2.01.0", "invalid leading zero in minor version number"},
        {"2.0.035", "invalid leading zero in patch version number"},
        {" 2.0.0", "unexpected character ' ' while parsing major version number"},
        {"2.0.0 ", "unexpected character ' ' after patch version number"},
        {"2.0.0-", "empty identifier segment in pre-release identifier"},
        {"2.0.0-a..b", "empty identifier segment in pre-release identifier"},
        {"2.0.0-01", "invalid leading zero in pre-release identifier"},
        {"2.0.0+", "empty identifier segment in build metadata"},
        {"2.0.0-a_b", "unexpected character '_' after pre-release identifier"},
        {"2.0.0+b.", "empty identifier segment in build metadata"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
        {"2.x.0", "unexpected character 'x' while parsing minor version number"},
    };
    for (const auto& [text, error] : cases) {
        auto v = parse_semver(text);
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_EQ(v.error(), error) << text;
    }
    // A leading zero is allowed when the identifier has letters (0a) and anywhere in build
    // metadata (001).
    for (const std::string ok : {"0.0.0", "2.0.0-0a", "2.0.0+001", "2.0.0-x-y.1+z-w.02"}) {
        EXPECT_TRUE(parse_semver(ok).ok()) << ok;
    }
}

TEST(Versions, PlainFileNames) {
    struct Case {
        std::string name;
        bool posix;
        bool windows;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"..\\x", false, false},
        {"/etc/passwd", false, false},
        {"C:\\x.exe", false, false},
        {"\\\\server\\share\\x", false, false},
        {std::string("a\0b", 3), false, false},
        {"C:evil.exe", true, false},
        {"setup.exe:stream", true, false},
        {"Mirevale 10:30.dmg", true, false},
        {"Mirevale-2.0.36.dmg", true, true},
        {"setup 2.0.36.exe", true, true},
        {"..hidden", true, true},
        {"a..b", true, true},
        {"ä.zip", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_plain_file_name(c.name, FileNameRules::Posix), c.posix) << c.name;
        EXPECT_EQ(is_plain_file_name(c.name, FileNameRules::Windows), c.windows) << c.name;
        // Picks the expectation for the platform, so the one-argument overload is checked against
        // the platform's own rule set.
        const bool here = platform_file_name_rules() == FileNameRules::Windows ? c.windows : c.posix;
        EXPECT_EQ(is_plain_file_name(c.name), here) << c.name;
    }
}

TEST(Versions, AppVersionIsFixed) {
    auto v = get_app_version();
    ASSERT_TRUE(v.ok());
    // The reply is a bare JSON string rather than an object.
    EXPECT_EQ(v.value().dump(), "\"2.0.0\"");
}

}  // namespace
}  // namespace mirevale::shell
