// The fixed description of the application: identity, package information, the
// one window `main`, the packaged page's address and the default window icon.
// Built once at start; nothing of it is read from a file or changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <QImage>

#include "support/result.h"

namespace mirevale::web {

inline constexpr const char* kProductName = "Mirevale Printer";
inline constexpr const char* kIdentifier = "com.mirevale.printer";
inline constexpr const char* kMainWindowLabel = "main";

// The packaged page's origin. The scheme is registered before QApplication
// (see shell/run.cpp); the host is fixed so that the page has one stable origin.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "app://localhost";
inline constexpr const char* kStartUrl = "app://localhost/index.html";

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    bool operator==(const SemVer&) const = default;
};

// "2.0.35" -> {2, 0, 35}. Plain major.minor.patch only; pre-release and build
// parts are refused, as are leading zeros and blanks.
Result<SemVer> parse_semver(const std::string& text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    bool centred = false;
    bool visible = false;
    bool focused = false;
};

struct AppContext {
    std::string product_name;
    std::string version;  // the application version as text, "2.0.35"
    std::string identifier;
    PackageInfo package;
    WindowConfig main_window;
    std::string dev_url;  // development server; a released program never contacts it
};

// The application version compiled in from the build ("2.0.35").
const char* app_version();

// Builds the context; fails only if one of its fixed texts does not parse.
Result<AppContext> build_app_context();

// Raw straight-alpha RGBA rows, top row first.
struct RgbaImage {
    int width;
    int height;
    const unsigned char* pixels;
    std::size_t size;
};

// The default window icon, decoded from icons/icon.png when the program was built.
RgbaImage default_window_icon();

// A deep copy of an RGBA image as a QImage.
QImage to_qimage(const RgbaImage& image);

}  // namespace mirevale::web
