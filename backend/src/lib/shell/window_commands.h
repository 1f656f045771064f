// The three window commands (show_from_tray, force_refresh_dock_icon,
// minimize_to_tray) and the small window interface they act through, so the
// bodies run against the real Qt window in the program and a fake in tests.
//
// Threads: the bodies run on the worker pool. The Qt host hands every window
// request to the main thread's event loop (at once when already on it) and
// does not wait for it to be carried out; only is_visible() waits for its
// answer. The Dock form's pauses are plain sleeps of the calling worker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

class QWidget;

namespace mirevale::shell {

// The program's window as the commands see it. Every request reports whether it
// could be handed over; the commands discard those errors.
class Window {
public:
    virtual ~Window() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status focus() = 0;
    virtual Status set_always_on_top(bool on_top) = 0;
    virtual Result<bool> is_visible() = 0;
};

// macOS only: whether the program has a Dock icon.
enum class ActivationPolicy { Regular, Accessory };

// What the commands need of the application: its first window, the macOS
// activation policy (a no-op elsewhere) and timed waits.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The first of the application's windows; null when there is none.
    virtual std::shared_ptr<Window> first_window() = 0;
    virtual Status set_activation_policy(ActivationPolicy policy) = 0;
    virtual void wait(std::chrono::milliseconds duration) = 0;
};

// {"message": message, "success": true}
nlohmann::json action_result(std::string_view message);

// The plain form, used on Linux and Windows: no Dock, no pauses.
Result<nlohmann::json> show_from_tray_plain(WindowHost& host);
Result<nlohmann::json> force_refresh_dock_icon_plain(WindowHost& host);
Result<nlohmann::json> minimize_to_tray_plain(WindowHost& host);

// The Dock form, used on macOS: activation policy changes and the
// always-on-top pulse that refreshes the Dock icon.
Result<nlohmann::json> show_from_tray_dock(WindowHost& host);
Result<nlohmann::json> force_refresh_dock_icon_dock(WindowHost& host);
Result<nlohmann::json> minimize_to_tray_dock(WindowHost& host);

// This platform's form (chosen by file: window_commands_<platform>).
Result<nlohmann::json> show_from_tray(WindowHost& host);
Result<nlohmann::json> force_refresh_dock_icon(WindowHost& host);
Result<nlohmann::json> minimize_to_tray(WindowHost& host);

// The command bodies the registry calls (worker pool): this platform's form
// against the host installed by the setup step. Never rejected.
Result<nlohmann::json> show_from_tray();
Result<nlohmann::json> force_refresh_dock_icon();
Result<nlohmann::json> minimize_to_tray();

// The host over the program's window. Where no tray host exists, hide()
// minimises instead, so the window stays reachable, and keeps the page at its
// size: with no window manager the window stays on screen, and must be drawn.
std::shared_ptr<WindowHost> make_qt_window_host(QWidget* window);
// Whether the Qt window host takes a tray host to be there (a hidden window
// can come back through it); nothing: ask the desktop. Main thread only.
void override_tray_host_for_testing(std::optional<bool> present);

// The process-wide host used by the argument-less bodies and the tray.
void install_window_host(std::shared_ptr<WindowHost> host);
std::shared_ptr<WindowHost> window_host();

// Sets the macOS activation policy; succeeds without effect elsewhere.
Status apply_activation_policy(ActivationPolicy policy);

}  // namespace mirevale::shell
