/*
 * Builds and owns the system tray icon and its menu, and turns menu choices and icon clicks into
 * window actions, the page's update event or the end of the event loop. run_setup_step creates the
 * icon once the event loop runs, update_tray_status swaps in a menu rebuilt with the polling
 * status, and release_tray must run after the loop returns but while QApplication still exists.
 * The icon and the current menu are shared under tray_mutex, the polling flag belongs to the main
 * thread, and the event emitter stays empty until the setup step stores it.
 */
#include "shell/tray.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <mutex>

#include "config/output.h"
#include "shell/autostart.h"
#include "shell/window_commands.h"
#include "support/app_version.h"
#include "support/pools.h"

namespace mirevale::shell {

namespace {

// TRAY_HANDLE: taken only on the main thread, for one store or one menu swap.
std::mutex tray_mutex;
// A QPointer, so it reads as null once the icon is deleted; until run_setup_step stores it, the
// status update, the menu snapshot and notifications all see no tray.
QPointer<QSystemTrayIcon> tray_icon;
// The menu the tray icon shows now. QSystemTrayIcon does not own it; a replaced
// menu is deleted by the event loop, the last one by release_tray() (deleting a
// widget after QApplication is gone would crash at exit).
QPointer<QMenu> tray_menu;

// POLLING_ACTIVE: read and written only on the main thread.
bool polling_flag = false;

// Empty until run_setup_step copies it from the context; the "update" item reports an error while
// it is empty.
AppEventEmitter app_event_emitter;

// Goes through QDebug, so a QString comes out quoted and escaped, which makes an odd id visible in
// the log line.
template <typename T>
std::string qt_debug_form(const T& value) {
    QString text;
    QDebug(&text).nospace() << value;
    return text.toStdString();
}

// Each action's object name is the item's id, which current_tray_menu reads back; the id is
// captured by value, so a click still works after the item list is gone.
std::unique_ptr<QMenu> build_menu(std::string_view status_text) {
    auto menu = std::make_unique<QMenu>();
    for (const TrayItem& item : tray_menu_items(status_text)) {
        QAction* action = menu->addAction(QString::fromStdString(item.text));
        action->setObjectName(QString::fromStdString(item.id));
        action->setEnabled(item.enabled);
        QObject::connect(action, &QAction::triggered, action, [id = item.id] { handle_tray_menu_item(id); });
    }
    return menu;
}

void show_from_tray_in_background() {
    // Nothing waits for it and its reply is dropped.
    worker_pool().post([] { (void)show_from_tray(); });
}

void discard(const Status&) {}

// Qt gives this enumeration no debug names of its own.
std::string activation_reason_text(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Unknown: return "QSystemTrayIcon::Unknown";
        case QSystemTrayIcon::Context: return "QSystemTrayIcon::Context";
        case QSystemTrayIcon::DoubleClick: return "QSystemTrayIcon::DoubleClick";
        case QSystemTrayIcon::Trigger: return "QSystemTrayIcon::Trigger";
        case QSystemTrayIcon::MiddleClick: return "QSystemTrayIcon::MiddleClick";
    }
    // Covers values outside the named cases, e.g. 7 gives "QSystemTrayIcon::ActivationReason(7)".
    return "QSystemTrayIcon::ActivationReason(" + std::to_string(static_cast<int>(reason)) + ")";
}

}  // namespace

std::string polling_status_text(bool active) {
    return active ? "Status: Polling Active" : "Status: Polling Inactive";
}

// The order here is the menu's order; the version and status items are disabled, so they only show
// text and never reach handle_tray_menu_item.
std::vector<TrayItem> tray_menu_items(std::string_view status_text) {
    return {
        {"show", "Show Window", true},
        {"hide", "Hide Window", true},
        {"version", "Version: " + std::string(kAppVersion), false},
        {"status", std::string(status_text), false},
        {"update", "Check for Updates", true},
        {"quit", "Quit", true},
    };
}

bool polling_active() { return polling_flag; }
void set_polling_active(bool active) { polling_flag = active; }

// An empty program_path falls back to the running executable's path for the autostart
// registration.
Status run_setup_step(QApplication& app, const SetupContext& context) {
    AutostartSettings autostart;
    autostart.program_path =
        context.program_path.empty() ? QCoreApplication::applicationFilePath().toStdString() : context.program_path;
    // A failed registration only leaves the launch-at-login commands failing.
    discard(register_autostart(autostart));

    install_window_host(make_qt_window_host(context.main_window));
    app_event_emitter = context.emit_app_event;

    const QString tooltip = QString::fromStdString(context.product_name.value_or("Printer App"));
    auto menu = build_menu(polling_status_text(false));

    // Checked after the menu is built; on this early return the unique_ptr deletes the unused
    // menu.
    if (context.icon.isNull()) return make_error("the default window icon is missing");
    auto* icon = new QSystemTrayIcon(context.icon, &app);
    icon->setToolTip(tooltip);
    icon->setContextMenu(menu.get());
    QObject::connect(icon, &QSystemTrayIcon::activated, icon,
                     [](QSystemTrayIcon::ActivationReason reason) { handle_tray_icon_activated(reason); });
    icon->show();

    // A menu left by an earlier call is deleted by the event loop, so calling this twice replaces
    // the tray's menu without freeing it mid-use.
    std::lock_guard lock(tray_mutex);
    if (tray_menu) tray_menu->deleteLater();
    tray_icon = icon;
    tray_menu = menu.release();
    return ok_status();
}

// Deleting through the QPointers nulls them, and deleting a null pointer does nothing, so this is
// harmless when setup never ran.
void release_tray() {
    std::lock_guard lock(tray_mutex);
    delete tray_icon.data();
    delete tray_menu.data();
}

// The new menu is built before the lock is taken; with no tray icon yet it is freed on return and
// nothing changes. Always answers JSON null.
Result<nlohmann::json> update_tray_status() {
    const std::string status = polling_status_text(polling_active());
    print_line("Updating tray status: " + status);
    auto menu = build_menu(status);

    std::lock_guard lock(tray_mutex);
    if (tray_icon) {
        tray_icon->setContextMenu(menu.get());
        // The old menu may be the one that invoked us; let the event loop delete it.
        if (tray_menu) tray_menu->deleteLater();
        tray_menu = menu.release();
    }
    return nlohmann::json(nullptr);
}

// "show" and "update" raise the window, "hide" hides it; "quit" ends the event loop with 0, after
// which run_application releases the tray.
void handle_tray_menu_item(const std::string& id) {
    if (id == "show") {
        print_line("Show menu item clicked");
        show_from_tray_in_background();
    } else if (id == "hide") {
        print_line("Hide menu item clicked");
        if (auto window = window_host()->first_window()) discard(window->hide());
    } else if (id == "update") {
        print_line("Update menu item clicked");
        if (auto window = window_host()->first_window()) {
            discard(window->show());
            discard(window->unminimize());
            discard(window->focus());
        }
        Status emitted = app_event_emitter ? app_event_emitter("check-for-updates", nlohmann::json(nullptr))
                                           : Status(make_error("no page to send the event to"));
        if (!emitted) print_line("Failed to emit update event: " + emitted.error());
    } else if (id == "quit") {
        print_line("Quit menu item clicked");
        QCoreApplication::exit(0);
    } else {
        print_line("Unknown menu item: " + qt_debug_form(QString::fromStdString(id)));
    }
}

// Only Trigger toggles the window; a failed visibility query counts as hidden, so that click shows
// the window.
void handle_tray_icon_activated(QSystemTrayIcon::ActivationReason reason) {
    // Qt reports a left-button click, at its release, as Trigger.
    if (reason != QSystemTrayIcon::Trigger) {
        print_line("Unhandled tray event: " + activation_reason_text(reason));
        return;
    }
    print_line("Tray icon clicked - toggling window");
    auto window = window_host()->first_window();
    if (!window) return;
    Result<bool> visible = window->is_visible();
    if (visible.ok() && visible.value()) {
        discard(window->hide());
    } else {
        show_from_tray_in_background();
    }
}

// Reads the live actions rather than tray_menu_items, so it reflects the menu swapped in last; it
// is empty before setup or without a menu.
std::vector<TrayItem> current_tray_menu() {
    std::vector<TrayItem> items;
    std::lock_guard lock(tray_mutex);
    if (!tray_icon || !tray_icon->contextMenu()) return items;
    for (QAction* action : tray_icon->contextMenu()->actions()) {
        items.push_back({action->objectName().toStdString(), action->text().toStdString(), action->isEnabled()});
    }
    return items;
}

QSystemTrayIcon* tray_handle() {
    std::lock_guard lock(tray_mutex);
    return tray_icon.data();
}

// Fails when there is no icon yet, no system tray, or no support for tray messages; otherwise
// shows the message with no icon.
Status show_tray_message(const QString& title, const QString& body) {
    QSystemTrayIcon* tray = tray_handle();
    if (tray == nullptr || !QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        return make_error("the notification cannot be shown: no tray host or notification service");
    }
    tray->showMessage(title, body, QSystemTrayIcon::NoIcon);
    return ok_status();
}

}  // namespace mirevale::shell
