/*
 * Checks that build_app_context gives the fixed product identity and main window settings, and
 * that its version equals the one read from package.json while the test runs. It also checks that
 * parse_semver accepts only plain MAJOR.MINOR.PATCH text, and that default_window_icon gives the
 * application icon's pixels.
 */
#include <fstream>
#include <string>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/app_context.h"

namespace {

// The version as package.json, its only source, gives it.
std::string package_version() {
    // MIREVALE_PACKAGE_JSON is a path set at build time. parse throws if the file cannot be read,
    // and at() throws if there is no "version" key.
    std::ifstream file(MIREVALE_PACKAGE_JSON);
    return nlohmann::json::parse(file).at("version").get<std::string>();
}

TEST(AppContext, IdentityAndWindow) {
    auto built = mirevale::web::build_app_context();
    ASSERT_TRUE(built.ok()) << built.error();
    const auto& c = built.value();
    EXPECT_EQ(c.product_name, "Mirevale Printer");
    EXPECT_EQ(c.version, package_version());
    EXPECT_EQ(c.identifier, "com.mirevale.printer");
    const auto version = mirevale::web::parse_semver(package_version());
    ASSERT_TRUE(version.ok()) << version.error();
    // The parsed form must match as well as the text, so the two fields cannot drift apart.
    EXPECT_EQ(c.package.version, version.value());
    EXPECT_EQ(c.package.package_name, "mirevale-printer");
    EXPECT_EQ(c.package.authors, "you");
    EXPECT_EQ(c.main_window.label, "main");
    EXPECT_EQ(c.main_window.title, "Mirevale Printer");
    EXPECT_EQ(c.main_window.width, 1200);
    EXPECT_EQ(c.main_window.height, 900);
    EXPECT_TRUE(c.main_window.centred);
    EXPECT_TRUE(c.main_window.visible);
    EXPECT_EQ(c.main_window.url, "app://localhost/index.html");
}

TEST(AppContext, VersionParsing) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Only three dot-separated numbers with no leading zeros pass. A "v" prefix, a pre-release
    // suffix, a space, a missing part or a fourth part all fail.
    const std::vector<Case> cases = {{"2.0.35", true}, {"0.0.0", true},   {"10.20.30", true}, {"v2.0.35", false},
                                     {"2.0", false},   {"2.0.35-beta", false}, {"02.0.1", false}, {"2.0.35 ", false},
                                     {"", false},      {"2..35", false},  {"2.0.35.1", false}};
    for (const auto& c : cases) EXPECT_EQ(mirevale::web::parse_semver(c.text).ok(), c.ok) << c.text;
}

TEST(AppContext, DefaultIconIsTheApplicationIconAsRawRgba) {
    auto icon = mirevale::web::default_window_icon();
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    // 256 × 256 pixels × 4 bytes = 262144, so the rows are packed with no padding.
    ASSERT_EQ(icon.size, 262144u);

    QImage source(QString::fromUtf8(MIREVALE_ICON_PNG));
    ASSERT_FALSE(source.isNull());
    // The PNG is converted to RGBA8888 so that QImage equality compares it in the same pixel
    // format as to_qimage's copy.
    source = source.convertToFormat(QImage::Format_RGBA8888);
    auto copy = mirevale::web::to_qimage(icon);
    EXPECT_EQ(copy, source);
}

}  // namespace
