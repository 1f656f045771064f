// Launch at login on Linux: an XDG autostart entry, looked up anew at each call
// so a changed XDG_CONFIG_HOME is followed.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "shell/autostart.h"

namespace mirevale::shell {

namespace {

namespace fs = std::filesystem;

// XDG_CONFIG_HOME counts only when it is an absolute path; unset, empty or relative (say "cfg")
// falls back to $HOME/.config, and without a usable HOME every call fails.
Result<fs::path> autostart_dir() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/') return fs::path(config_home) / "autostart";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return make_error("no home folder");
    return fs::path(home) / ".config" / "autostart";
}

class DesktopEntryAutostart final : public AutostartPlugin {
public:
    explicit DesktopEntryAutostart(AutostartSettings settings) : settings_(std::move(settings)) {}

    Status enable() override {
        auto dir = autostart_dir();
        if (!dir) return make_error(dir.error());
        std::error_code ec;
        fs::create_directories(dir.value(), ec);
        if (ec) return make_error(ec.message());
        const fs::path target = dir.value() / (settings_.entry_id + ".desktop");
        // The entry is written to a hidden partial file in the same folder and then renamed over
        // the target, so the autostart folder never holds a half-written entry and an existing
        // entry is replaced in one step.
        const fs::path partial = dir.value() / ("." + settings_.entry_id + ".desktop.partial");
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << desktop_entry_text(settings_);
            out.close();
            if (!out) {
                // A failed write leaves no partial file behind; the result of this removal is not
                // checked.
                fs::remove(partial, ec);
                return make_error("could not write " + partial.string());
            }
        }
        fs::rename(partial, target, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            return make_error(ec.message());
        }
        return ok_status();
    }

    Status disable() override {
        auto dir = autostart_dir();
        if (!dir) return make_error(dir.error());
        std::error_code ec;
        // Removing an entry that is not there is not an error, so disabling twice succeeds.
        fs::remove(dir.value() / (settings_.entry_id + ".desktop"), ec);
        if (ec) return make_error(ec.message());
        return ok_status();
    }

    Result<bool> is_enabled() override {
        auto dir = autostart_dir();
        if (!dir) return make_error(dir.error());
        std::error_code ec;
        const bool present = fs::is_regular_file(dir.value() / (settings_.entry_id + ".desktop"), ec);
        // A missing entry or folder answers false rather than failing; any other error is
        // reported.
        if (ec && ec != std::errc::no_such_file_or_directory) return make_error(ec.message());
        return present;
    }

private:
    AutostartSettings settings_;
};

}  // namespace

std::unique_ptr<AutostartPlugin> make_platform_autostart(const AutostartSettings& settings) {
    return std::make_unique<DesktopEntryAutostart>(settings);
}

}  // namespace mirevale::shell
