// The setup step, the tray icon with its six-item menu, the two tray handlers,
// and the shell's two process-wide values: TRAY_HANDLE (the tray icon, under a
// lock) and POLLING_ACTIVE (the page's print-service flag, main thread only).
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QSystemTrayIcon>
#include <nlohmann/json.hpp>

#include "support/result.h"

class QApplication;
class QWidget;

namespace mirevale::shell {

// Sends an application event to the page; fails with a text when it cannot.
using AppEventEmitter = std::function<Status(const std::string& event, const nlohmann::json& payload)>;

struct SetupContext {
    // The window "main": the first window for the tray and the window commands.
    QWidget* main_window = nullptr;
    // The application configuration's product name; none gives "Printer App".
    std::optional<std::string> product_name;
    // The default window icon.
    QIcon icon;
    // Emits "check-for-updates" (payload null) when the tray item `update` is chosen.
    AppEventEmitter emit_app_event;
    // Program registered for launch at login; empty: QCoreApplication::applicationFilePath().
    std::string program_path;
};

// Runs once on the main thread when the event loop is ready, after the window
// exists: registers launch at login (a failure is ignored), installs the window
// host over `main_window`, builds the tray menu and icon and stores it in
// TRAY_HANDLE. An error here makes the start fail.
Status run_setup_step(QApplication& app, const SetupContext& context);

// Destroys the tray icon and its menu. Called once the event loop has ended and
// before the QApplication goes: with a tray host present, a tray icon that
// outlives the application crashes in its destructor.
void release_tray();

// One item of the tray menu.
struct TrayItem {
    std::string id;
    std::string text;
    bool enabled = true;

    bool operator==(const TrayItem&) const = default;
};

// "Status: Polling Active" / "Status: Polling Inactive".
std::string polling_status_text(bool active);
// The six items, in menu order, with the given status text.
std::vector<TrayItem> tray_menu_items(std::string_view status_text);

// POLLING_ACTIVE: written by set_polling_status, read by get_polling_status
// and update_tray_status. Main thread only.
bool polling_active();
void set_polling_active(bool active);

// Command body (main thread): rebuilds the menu with the current status text.
// Resolves with null, also when no tray icon is stored.
Result<nlohmann::json> update_tray_status();

// The tray handlers (main thread), public for tests.
void handle_tray_menu_item(const std::string& id);
void handle_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);

// The menu the stored tray icon shows now (empty when no tray icon is stored).
std::vector<TrayItem> current_tray_menu();
// The stored tray icon, or null.
QSystemTrayIcon* tray_handle();

// Shows a message from the stored tray icon. Fails when nothing can show it (no
// tray icon, no tray host or notification service): Qt would drop it silently.
Status show_tray_message(const QString& title, const QString& body);

}  // namespace mirevale::shell
