// Launch at login on macOS: a per-user LaunchAgent.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "shell/autostart.h"

namespace mirevale::shell {

namespace {

namespace fs = std::filesystem;

// The plist is named after entry_id under $HOME/Library/LaunchAgents; without a usable HOME every
// call fails.
Result<fs::path> agent_path(const AutostartSettings& settings) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return make_error("no home folder");
    return fs::path(home) / "Library" / "LaunchAgents" / (settings.entry_id + ".plist");
}

class LaunchAgentAutostart final : public AutostartPlugin {
public:
    explicit LaunchAgentAutostart(AutostartSettings settings) : settings_(std::move(settings)) {}

    Status enable() override {
        auto path = agent_path(settings_);
        if (!path) return make_error(path.error());
        std::error_code ec;
        // Creates the LaunchAgents folder when it does not exist yet.
        fs::create_directories(path.value().parent_path(), ec);
        if (ec) return make_error(ec.message());
        // The plist is truncated and rewritten in place, and the stream is checked only once it is
        // closed.
        std::ofstream out(path.value(), std::ios::binary | std::ios::trunc);
        out << launch_agent_plist(settings_);
        out.close();
        if (!out) return make_error("could not write " + path.value().string());
        return ok_status();
    }

    Status disable() override {
        auto path = agent_path(settings_);
        if (!path) return make_error(path.error());
        std::error_code ec;
        // Removing a plist that is not there is not an error, so disabling twice succeeds.
        fs::remove(path.value(), ec);
        if (ec) return make_error(ec.message());
        return ok_status();
    }

    Result<bool> is_enabled() override {
        auto path = agent_path(settings_);
        if (!path) return make_error(path.error());
        std::error_code ec;
        // ec is not inspected: an error reading the file's status answers false, as a missing
        // plist does.
        return fs::is_regular_file(path.value(), ec);
    }

private:
    AutostartSettings settings_;
};

}  // namespace

std::unique_ptr<AutostartPlugin> make_platform_autostart(const AutostartSettings& settings) {
    return std::make_unique<LaunchAgentAutostart>(settings);
}

}  // namespace mirevale::shell
