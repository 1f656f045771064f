/*
 * Runs the window commands against a WindowHost. Each body asks the host for its first window,
 * sends requests whose Status is thrown away, prints progress and returns a success reply from
 * action_result. The Dock form also changes the activation policy and pulses always-on-top between
 * host.wait pauses. A process-wide host is stored under a mutex by install_window_host and read by
 * window_host, which falls back to a windowless host, so the argument-less bodies work before
 * setup and then touch no window.
 */
#include "shell/window_commands.h"

#include <mutex>
#include <string>
#include <utility>

#include "config/log.h"
#include "config/output.h"

namespace mirevale::shell {

namespace {

using namespace std::chrono_literals;

// Window and policy errors are discarded by every command: the reply is the same either way.
void discard(const Status&) {}

// Held only while the host pointer is read or replaced, never while a command runs.
std::mutex host_mutex;
// Stays null until install_window_host runs; installing a null pointer brings back the fallback.
std::shared_ptr<WindowHost> installed_host;

// Stands in when the setup step has not installed a host: no window.
class NoWindowHost final : public WindowHost {
public:
    // With no window every command takes its no-window branch; policy changes succeed and waits
    // return at once.
    std::shared_ptr<Window> first_window() override { return nullptr; }
    Status set_activation_policy(ActivationPolicy) override { return ok_status(); }
    void wait(std::chrono::milliseconds) override {}
};

}  // namespace

// success is always true, because failures of window requests never reach the reply.
nlohmann::json action_result(std::string_view message) {
    nlohmann::json reply = nlohmann::json::object();
    reply["message"] = std::string(message);
    reply["success"] = true;
    return reply;
}

// With or without a window the reply is the same; only the printed line differs.
Result<nlohmann::json> show_from_tray_plain(WindowHost& host) {
    print_and_log("Showing application from tray");
    if (auto window = host.first_window()) {
        discard(window->show());
        discard(window->unminimize());
        discard(window->focus());
        print_line("Window shown successfully");
    } else {
        print_line("No window found to show");
    }
    return action_result("Application shown from tray");
}

// The plain form has no Dock icon to refresh, so it only replies.
Result<nlohmann::json> force_refresh_dock_icon_plain(WindowHost&) {
    return action_result("Dock icon refresh completed");
}

Result<nlohmann::json> minimize_to_tray_plain(WindowHost& host) {
    print_and_log("Hiding application to tray");
    if (auto window = host.first_window()) {
        discard(window->hide());
        print_line("Window hidden successfully");
    } else {
        print_line("No window found to hide");
    }
    return action_result("Application hidden to tray");
}

// The pulse sets always-on-top, waits 50 ms, clears it and focuses again. With no window nothing
// is done, yet the same reply is returned.
Result<nlohmann::json> force_refresh_dock_icon_dock(WindowHost& host) {
    print_and_log("Forcing dock icon refresh");
    if (auto window = host.first_window()) {
        discard(window->show());
        discard(window->focus());
        discard(window->set_always_on_top(true));
        host.wait(50ms);
        discard(window->set_always_on_top(false));
        discard(window->focus());
        print_and_log("Dock icon refresh completed");
    }
    return action_result("Dock icon refresh completed");
}

// The policy is switched before the window is touched. With a window the pauses add up to
// 500+200+100+100 ms plus the refresh's 50 ms, 950 ms in all; without one only the 500 ms pause
// remains.
Result<nlohmann::json> show_from_tray_dock(WindowHost& host) {
    print_and_log("Showing application from tray");
    discard(host.set_activation_policy(ActivationPolicy::Regular));
    print_line("Set app as regular on macOS - restored to dock");
    host.wait(500ms);
    if (auto window = host.first_window()) {
        discard(window->show());
        discard(window->unminimize());
        discard(window->focus());
        host.wait(200ms);
        discard(window->set_always_on_top(true));
        host.wait(100ms);
        discard(window->set_always_on_top(false));
        discard(window->focus());
        host.wait(100ms);
    }
    (void)force_refresh_dock_icon_dock(host);
    print_and_log("App activation policy restored to Regular");
    return action_result("Application shown from tray");
}

Result<nlohmann::json> minimize_to_tray_dock(WindowHost& host) {
    print_and_log("Hiding application to tray");
    // Accessory is set before the window is hidden, with no pause between.
    discard(host.set_activation_policy(ActivationPolicy::Accessory));
    print_line("Set app as accessory on macOS - hidden from dock");
    if (auto window = host.first_window()) {
        discard(window->hide());
        print_line("Window hidden successfully");
    } else {
        print_line("No window found to hide");
    }
    return action_result("Application hidden to tray");
}

void install_window_host(std::shared_ptr<WindowHost> host) {
    std::lock_guard lock(host_mutex);
    installed_host = std::move(host);
}

// The pointer is copied under the lock, so a caller keeps its host alive even if another is
// installed meanwhile; the fallback is a new object on each call.
std::shared_ptr<WindowHost> window_host() {
    {
        std::lock_guard lock(host_mutex);
        if (installed_host) return installed_host;
    }
    return std::make_shared<NoWindowHost>();
}

// The shared_ptr from window_host() lives until the full expression ends, so the host outlives the
// command it is passed to.
Result<nlohmann::json> show_from_tray() { return show_from_tray(*window_host()); }
Result<nlohmann::json> force_refresh_dock_icon() { return force_refresh_dock_icon(*window_host()); }
Result<nlohmann::json> minimize_to_tray() { return minimize_to_tray(*window_host()); }

}  // namespace mirevale::shell
