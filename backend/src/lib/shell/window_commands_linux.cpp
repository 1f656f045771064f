// Linux has no Dock: the plain form of the window commands.
#include "shell/window_commands.h"

namespace mirevale::shell {

Result<nlohmann::json> show_from_tray(WindowHost& host) { return show_from_tray_plain(host); }
Result<nlohmann::json> force_refresh_dock_icon(WindowHost& host) { return force_refresh_dock_icon_plain(host); }
Result<nlohmann::json> minimize_to_tray(WindowHost& host) { return minimize_to_tray_plain(host); }

Status apply_activation_policy(ActivationPolicy) { return ok_status(); }

}  // namespace mirevale::shell
