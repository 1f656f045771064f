// macOS: the Dock form of the window commands, and the activation policy that
// decides whether the program has a Dock icon.
#include "shell/window_commands.h"

#import <AppKit/AppKit.h>

namespace mirevale::shell {

Result<nlohmann::json> show_from_tray(WindowHost& host) { return show_from_tray_dock(host); }
Result<nlohmann::json> force_refresh_dock_icon(WindowHost& host) { return force_refresh_dock_icon_dock(host); }
Result<nlohmann::json> minimize_to_tray(WindowHost& host) { return minimize_to_tray_dock(host); }

Status apply_activation_policy(ActivationPolicy policy) {
    const NSApplicationActivationPolicy value = policy == ActivationPolicy::Regular
                                                    ? NSApplicationActivationPolicyRegular
                                                    : NSApplicationActivationPolicyAccessory;
    // AppKit wants this on the main thread; the commands call it from a worker.
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp setActivationPolicy:value];
    });
    return ok_status();
}

}  // namespace mirevale::shell
