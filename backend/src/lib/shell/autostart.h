// Launch at login: a login entry that starts the program with "--hidden".
// Linux: a .desktop entry in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart);
// macOS: a LaunchAgent plist in ~/Library/LaunchAgents; Windows: the Run key
// of the current user. The entry texts are built by pure functions so every
// form is tested on every platform; the file that writes them is per platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::shell {

struct AutostartSettings {
    std::string app_name = "Mirevale Printer";
    // Entry file / LaunchAgent label / Run value name.
    std::string entry_id = "mirevale-printer";
    std::string program_path;  // absolute path of the program
    std::vector<std::string> args{"--hidden"};
};

// The login entry of one platform.
class AutostartPlugin {
public:
    virtual ~AutostartPlugin() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// This platform's plug-in (autostart_<platform>.cpp).
std::unique_ptr<AutostartPlugin> make_platform_autostart(const AutostartSettings& settings);

// Setup step: installs this platform's plug-in process-wide. Fails when the
// settings cannot make an entry (no program path).
Status register_autostart(const AutostartSettings& settings);
// Tests: installs any plug-in (null removes it).
void install_autostart_plugin(std::unique_ptr<AutostartPlugin> plugin);

// Command bodies (worker pool). Replies: ActionResult, or {"enabled", "success"}.
// Without a registered plug-in each is rejected with its "Failed to ..." prefix.
Result<nlohmann::json> enable_autostart();
Result<nlohmann::json> disable_autostart();
Result<nlohmann::json> is_autostart_enabled();

// Entry texts.
std::string desktop_entry_text(const AutostartSettings& settings);
std::string launch_agent_plist(const AutostartSettings& settings);
std::string run_key_command(const AutostartSettings& settings);

}  // namespace mirevale::shell
