#include "shell/tray.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "shell/update.h"
#include "shell/window_commands.h"
#include "web/app_context.h"

namespace mirevale::shell {
namespace {

// The version as package.json, its only source, gives it.
std::string package_version() {
    std::ifstream file(MIREVALE_PACKAGE_JSON);
    return nlohmann::json::parse(file).at("version").get<std::string>();
}

std::vector<TrayItem> expected_menu(const std::string& status) {
    return {
        {"show", "Show Window", true},
        {"hide", "Hide Window", true},
        {"version", "Version: " + package_version(), false},
        {"status", status, false},
        {"update", "Check for Updates", true},
        {"quit", "Quit", true},
    };
}

QIcon test_icon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkGreen);
    return QIcon(pixmap);
}

// The tray menu, the update check and the page's packaging all carry
// package.json's version; `get_app_version` keeps its fixed answer.
TEST(AppVersion, EveryPlaceShowsPackageJsonsVersion) {
    const std::string version = package_version();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(kCurrentVersion, version);
    EXPECT_EQ(std::string(web::app_version()), version);
    EXPECT_EQ(web::build_app_context().value().version, version);
    EXPECT_EQ(get_app_version().value(), nlohmann::json("2.0.0"));
}

TEST(TrayMenu, SixItemsInOrder) {
    EXPECT_EQ(tray_menu_items(polling_status_text(false)), expected_menu("Status: Polling Inactive"));
    EXPECT_EQ(tray_menu_items(polling_status_text(true)), expected_menu("Status: Polling Active"));
}

// The tray lives for the whole process (TRAY_HANDLE is never cleared), so one
// test walks its life in order: before the setup step, after it, and through
// the status changes and handlers.
TEST(Tray, SetupStatusAndHandlers) {
    ASSERT_EQ(tray_handle(), nullptr);
    ::testing::internal::CaptureStdout();
    Result<nlohmann::json> before = update_tray_status();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Updating tray status: Status: Polling Inactive\n");
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before.value().is_null());
    EXPECT_TRUE(current_tray_menu().empty());

    QWidget window;
    window.resize(300, 200);
    window.show();
    std::vector<std::pair<std::string, nlohmann::json>> events;
    Status emit_result = ok_status();

    SetupContext context;
    context.main_window = &window;
    context.product_name = "Mirevale Printer";
    context.icon = test_icon();
    context.program_path = "/opt/mirevale/mirevale-printer";
    context.emit_app_event = [&](const std::string& name, const nlohmann::json& payload) {
        events.emplace_back(name, payload);
        return emit_result;
    };
    // A setting that POLLING_ACTIVE holds before the setup step does not show.
    set_polling_active(true);
    ASSERT_TRUE(run_setup_step(*qApp, context).ok());
    ASSERT_NE(tray_handle(), nullptr);
    EXPECT_EQ(tray_handle()->toolTip().toStdString(), "Mirevale Printer");
    EXPECT_EQ(current_tray_menu(), expected_menu("Status: Polling Inactive"));

    // The flag alone changes nothing; update_tray_status makes the menu follow it.
    set_polling_active(false);
    set_polling_active(true);
    EXPECT_EQ(current_tray_menu(), expected_menu("Status: Polling Inactive"));
    ::testing::internal::CaptureStdout();
    Result<nlohmann::json> active = update_tray_status();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Updating tray status: Status: Polling Active\n");
    ASSERT_TRUE(active.ok());
    EXPECT_EQ(active.value().dump(), "null");
    EXPECT_EQ(current_tray_menu(), expected_menu("Status: Polling Active"));
    set_polling_active(false);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(update_tray_status().ok());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(current_tray_menu(), expected_menu("Status: Polling Inactive"));

    // `update` brings the window forward and asks the page to check.
    ::testing::internal::CaptureStdout();
    handle_tray_menu_item("update");
    emit_result = make_error("the page is gone");
    handle_tray_menu_item("update");
    handle_tray_menu_item("bogus");
    handle_tray_icon_activated(QSystemTrayIcon::Context);
    handle_tray_icon_activated(QSystemTrayIcon::DoubleClick);
    handle_tray_icon_activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Update menu item clicked\n"
              "Update menu item clicked\n"
              "Failed to emit update event: the page is gone\n"
              "Unknown menu item: \"bogus\"\n"
              "Unhandled tray event: QSystemTrayIcon::Context\n"
              "Unhandled tray event: QSystemTrayIcon::DoubleClick\n"
              "Unhandled tray event: QSystemTrayIcon::MiddleClick\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "check-for-updates");
    EXPECT_TRUE(events[0].second.is_null());
    EXPECT_TRUE(window.isVisible());

    // `hide` and a click on a visible window hide it (minimise without a tray host).
    ::testing::internal::CaptureStdout();
    handle_tray_menu_item("hide");
    const bool hidden = QSystemTrayIcon::isSystemTrayAvailable() ? !window.isVisible() : window.isMinimized();
    EXPECT_TRUE(hidden);
    window.showNormal();
    handle_tray_icon_activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Hide menu item clicked\nTray icon clicked - toggling window\n");
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable() ? !window.isVisible() : window.isMinimized());

    // `quit` ends the event loop with exit code 0.
    QTimer::singleShot(0, [] {
        ::testing::internal::CaptureStdout();
        handle_tray_menu_item("quit");
    });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    safety.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Quit menu item clicked\n");

    install_window_host(nullptr);
}

TEST(Tray, TooltipWithoutProductName) {
    // A second icon, made only to read its tooltip; TRAY_HANDLE now points at it.
    QWidget window;
    SetupContext context;
    context.main_window = &window;
    context.icon = test_icon();
    context.program_path = "/opt/mirevale/mirevale-printer";
    ASSERT_TRUE(run_setup_step(*qApp, context).ok());
    EXPECT_EQ(tray_handle()->toolTip().toStdString(), "Printer App");
    install_window_host(nullptr);
}

TEST(Tray, MissingIconFailsTheSetupStep) {
    SetupContext context;
    context.program_path = "/opt/mirevale/mirevale-printer";
    EXPECT_FALSE(run_setup_step(*qApp, context).ok());
    install_window_host(nullptr);
}

}  // namespace
}  // namespace mirevale::shell
