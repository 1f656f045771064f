/*
 * Parses the compiled-in version as major.minor.patch and fills the fixed application context from
 * the header's constants; building fails only when that version text does not parse. It also
 * copies a raw RGBA image into a QImage that owns its own pixels.
 */
#include "web/app_context.h"

#include <charconv>

#include "support/app_version.h"

namespace mirevale::web {

namespace {

// Refuses an empty part, any non-digit, trailing characters, a value too large for unsigned
// (from_chars reports it as out of range) and a leading zero: "0" passes, "07" does not. The error
// quotes the whole version, not the part.
Result<unsigned> parse_number(std::string_view part, const std::string& whole) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
        return make_error("invalid version \"" + whole + "\"");
    }
    return value;
}

}  // namespace

Result<SemVer> parse_semver(const std::string& text) {
    std::string_view rest = text;
    unsigned parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos) return make_error("invalid version \"" + text + "\"");
        auto number = parse_number(rest.substr(0, dot), text);
        if (!number) return Error{number.error()};
        parts[i] = number.value();
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return SemVer{parts[0], parts[1], parts[2]};
}

const char* app_version() { return kAppVersion.data(); }

Result<AppContext> build_app_context() {
    // The version is checked before anything is filled, so a bad version yields no partial
    // context.
    auto version = parse_semver(app_version());
    if (!version) return make_error("error while building the application context: " + version.error());

    AppContext context;
    context.product_name = kProductName;
    context.version = app_version();
    context.identifier = kIdentifier;
    context.package = PackageInfo{kProductName, version.value(), "you", kProductName, "mirevale-printer"};
    context.main_window = WindowConfig{kMainWindowLabel, kProductName, kStartUrl, 1200, 900, true, true, true};
    context.dev_url = "http://localhost:1420";
    return context;
}

// The QImage only views the borrowed pixels, with a row stride of width * 4 bytes; copy() gives it
// its own buffer, so the result stays valid whatever happens to image.pixels.
QImage to_qimage(const RgbaImage& image) {
    QImage view(image.pixels, image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
    return view.copy();
}

}  // namespace mirevale::web
