#include "shell/window_commands.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/log.h"

// Sizes in failure messages as "320x240".
inline void PrintTo(const QSize& size, std::ostream* out) { *out << size.width() << "x" << size.height(); }

namespace mirevale::shell {
namespace {

using namespace std::chrono_literals;

// Every request made of the fake window and host, in order.
struct Journal {
    std::vector<std::string> steps;
};

class FakeWindow final : public Window {
public:
    FakeWindow(Journal& journal, bool fail) : journal_(journal), fail_(fail) {}
    Status show() override { return note("show"); }
    Status hide() override { return note("hide"); }
    Status unminimize() override { return note("unminimize"); }
    Status focus() override { return note("focus"); }
    Status set_always_on_top(bool on_top) override { return note(on_top ? "on-top" : "not-on-top"); }
    Result<bool> is_visible() override {
        journal_.steps.push_back("is-visible");
        if (fail_) return make_error("no answer");
        return true;
    }

private:
    Status note(const std::string& step) {
        journal_.steps.push_back(step);
        if (fail_) return make_error("the event loop has ended");
        return ok_status();
    }
    Journal& journal_;
    bool fail_;
};

class FakeHost final : public WindowHost {
public:
    FakeHost(Journal& journal, bool has_window, bool fail) : journal_(journal), has_window_(has_window), fail_(fail) {}
    std::shared_ptr<Window> first_window() override {
        if (!has_window_) return nullptr;
        return std::make_shared<FakeWindow>(journal_, fail_);
    }
    Status set_activation_policy(ActivationPolicy policy) override {
        journal_.steps.push_back(policy == ActivationPolicy::Regular ? "policy-regular" : "policy-accessory");
        if (fail_) return make_error("no policy");
        return ok_status();
    }
    void wait(std::chrono::milliseconds d) override { journal_.steps.push_back("wait " + std::to_string(d.count())); }

private:
    Journal& journal_;
    bool has_window_;
    bool fail_;
};

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

struct Case {
    std::string name;
    std::function<Result<nlohmann::json>(WindowHost&)> body;
    bool has_window;
    std::vector<std::string> steps;
    std::string printed;
    std::vector<std::string> logged;
    std::string reply;
};

TEST(WindowCommands, SequencesAgainstAFakeWindow) {
    const std::vector<Case> cases = {
        {"plain show", show_from_tray_plain, true, {"show", "unminimize", "focus"},
         "Showing application from tray\nWindow shown successfully\n", {"Showing application from tray"},
         R"({"message":"Application shown from tray","success":true})"},
        {"plain show, no window", show_from_tray_plain, false, {},
         "Showing application from tray\nNo window found to show\n", {"Showing application from tray"},
         R"({"message":"Application shown from tray","success":true})"},
        {"plain hide", minimize_to_tray_plain, true, {"hide"},
         "Hiding application to tray\nWindow hidden successfully\n", {"Hiding application to tray"},
         R"({"message":"Application hidden to tray","success":true})"},
        {"plain hide, no window", minimize_to_tray_plain, false, {},
         "Hiding application to tray\nNo window found to hide\n", {"Hiding application to tray"},
         R"({"message":"Application hidden to tray","success":true})"},
        {"plain dock refresh", force_refresh_dock_icon_plain, true, {}, "", {},
         R"({"message":"Dock icon refresh completed","success":true})"},
        {"dock show", show_from_tray_dock, true,
         {"policy-regular", "wait 500", "show", "unminimize", "focus", "wait 200", "on-top", "wait 100", "not-on-top",
          "focus", "wait 100", "show", "focus", "on-top", "wait 50", "not-on-top", "focus"},
         "Showing application from tray\nSet app as regular on macOS - restored to dock\nForcing dock icon refresh\n"
         "Dock icon refresh completed\nApp activation policy restored to Regular\n",
         {"Showing application from tray", "Forcing dock icon refresh", "Dock icon refresh completed",
          "App activation policy restored to Regular"},
         R"({"message":"Application shown from tray","success":true})"},
        {"dock show, no window", show_from_tray_dock, false, {"policy-regular", "wait 500"},
         "Showing application from tray\nSet app as regular on macOS - restored to dock\nForcing dock icon refresh\n"
         "App activation policy restored to Regular\n",
         {"Showing application from tray", "Forcing dock icon refresh", "App activation policy restored to Regular"},
         R"({"message":"Application shown from tray","success":true})"},
        {"dock refresh, no window", force_refresh_dock_icon_dock, false, {}, "Forcing dock icon refresh\n",
         {"Forcing dock icon refresh"}, R"({"message":"Dock icon refresh completed","success":true})"},
        {"dock hide", minimize_to_tray_dock, true, {"policy-accessory", "hide"},
         "Hiding application to tray\nSet app as accessory on macOS - hidden from dock\nWindow hidden successfully\n",
         {"Hiding application to tray"}, R"({"message":"Application hidden to tray","success":true})"},
        {"dock hide, no window", minimize_to_tray_dock, false, {"policy-accessory"},
         "Hiding application to tray\nSet app as accessory on macOS - hidden from dock\nNo window found to hide\n",
         {"Hiding application to tray"}, R"({"message":"Application hidden to tray","success":true})"},
    };
    for (const bool failing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (failing ? " (every window request fails)" : ""));
            Journal journal;
            FakeHost host(journal, c.has_window, failing);
            clear_logs_for_testing();
            ::testing::internal::CaptureStdout();
            Result<nlohmann::json> reply = c.body(host);
            const std::string printed = ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(reply.ok());
            EXPECT_EQ(reply.value().dump(), c.reply);
            EXPECT_EQ(journal.steps, c.steps);
            EXPECT_EQ(printed, c.printed);
            EXPECT_EQ(log_messages(), c.logged);
        }
    }
}

TEST(WindowCommands, LinuxUsesThePlainForm) {
    Journal journal;
    FakeHost host(journal, true, false);
    ::testing::internal::CaptureStdout();
    (void)show_from_tray(host);
    (void)force_refresh_dock_icon(host);
    (void)minimize_to_tray(host);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"show", "unminimize", "focus", "hide"}));
}

// Runs the event loop until done() holds; false when it still does not after
// twenty seconds (only a broken build waits that long).
bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Like wait_until, and also until everything posted to `context`'s event loop
// so far has run: a marker posted behind it has been reached.
bool settle_until(QObject* context, const std::function<bool()>& done) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(context, [reached] { *reached = true; }, Qt::QueuedConnection);
    return wait_until([&] { return *reached && done(); });
}

TEST(WindowCommands, RealWindowFromAWorkerThread) {
    QWidget widget;
    widget.resize(200, 100);
    auto host = make_qt_window_host(&widget);

    ::testing::internal::CaptureStdout();
    // A worker's request is posted to the main thread: it is done once the event loop runs.
    auto hidden = std::async(std::launch::async, [&] { return minimize_to_tray(*host); });
    ASSERT_EQ(hidden.wait_for(5s), std::future_status::ready);
    widget.show();  // posted hide/minimise comes after this show
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_TRUE(settle_until(&widget, [&] { return !widget.isVisible(); }));
    } else {
        // No tray to come back from: the window stays reachable, minimised.
        EXPECT_TRUE(settle_until(&widget, [&] { return widget.isVisible() && widget.isMinimized(); }));
    }

    auto shown = std::async(std::launch::async, [&] { return show_from_tray(*host); });
    ASSERT_EQ(shown.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(settle_until(&widget, [&] { return widget.isVisible() && !widget.isMinimized(); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(widget.isVisible());
    EXPECT_FALSE(widget.isMinimized());
    EXPECT_FALSE(widget.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

bool out_of_sight(const QWidget& window) { return !window.isVisible() || window.isMinimized(); }

// A window whose page is drawn by a Qt Quick widget filling it, as in the web view.
struct PageWindow {
    PageWindow() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new QQuickWidget(&window);
        layout->addWidget(view);
        window.resize(320, 240);
    }
    QWidget window;
    QQuickWidget* view = nullptr;
};

// Sets whether the host sees a tray host, for one test.
struct TrayHostPresent {
    explicit TrayHostPresent(bool present) { override_tray_host_for_testing(present); }
    ~TrayHostPresent() { override_tray_host_for_testing(std::nullopt); }
};

TEST(WindowCommands, HiddenWindowGivesUpItsPageSizeAndComesBackWhole) {
    TrayHostPresent tray(true);
    PageWindow page;
    page.window.show();
    ASSERT_TRUE(wait_until([&] { return page.view->isVisible() && page.view->size() == QSize(320, 240); }));
    auto host = make_qt_window_host(&page.window);
    ::testing::internal::CaptureStdout();

    (void)minimize_to_tray(*host);
    ASSERT_TRUE(wait_until([&] { return out_of_sight(page.window); }));
    EXPECT_EQ(page.view->size(), QSize(1, 1));

    (void)show_from_tray(*host);
    ASSERT_TRUE(wait_until([&] { return !out_of_sight(page.window); }));
    EXPECT_EQ(page.view->size(), QSize(320, 240));
    EXPECT_EQ(page.window.size(), QSize(320, 240));

    // A show asked for while the hide still waits for the page to be drawn
    // small wins, also once that wait would have ended.
    (void)minimize_to_tray(*host);
    (void)show_from_tray(*host);
    // A timer of the same event loop, longer than any wait of the hide and of
    // what follows it, fires behind every timer that the hide started.
    bool passed = false;
    QTimer::singleShot(3000, Qt::PreciseTimer, [&] { passed = true; });
    ASSERT_TRUE(wait_until([&] { return passed; }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(out_of_sight(page.window));
    EXPECT_EQ(page.view->size(), QSize(320, 240));
}

// Without a tray host the window is minimised instead; where nothing takes a
// minimised window off the screen (no window manager, as here) it must still
// show its page: the page keeps its size, and the window is shown as it was.
TEST(WindowCommands, WithoutATrayHostTheWindowIsMinimisedWithItsPage) {
    TrayHostPresent tray(false);
    PageWindow page;
    page.window.show();
    ASSERT_TRUE(wait_until([&] { return page.view->isVisible() && page.view->size() == QSize(320, 240); }));
    auto host = make_qt_window_host(&page.window);
    ::testing::internal::CaptureStdout();
    (void)minimize_to_tray(*host);
    ASSERT_TRUE(wait_until([&] { return page.window.isMinimized(); }));
    // Behind every timer a hide could start (see above), the page still has its size.
    bool passed = false;
    QTimer::singleShot(3000, Qt::PreciseTimer, [&] { passed = true; });
    ASSERT_TRUE(wait_until([&] { return passed; }));
    EXPECT_TRUE(page.window.isVisible());
    EXPECT_FALSE(page.window.isMinimized());
    EXPECT_EQ(page.view->size(), QSize(320, 240));
    (void)show_from_tray(*host);
    ASSERT_TRUE(wait_until([&] { return !out_of_sight(page.window); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(page.view->size(), QSize(320, 240));
}

TEST(WindowCommands, HostOfAClosedWindowHasNoWindow) {
    auto widget = std::make_unique<QWidget>();
    auto host = make_qt_window_host(widget.get());
    EXPECT_NE(host->first_window(), nullptr);
    widget.reset();
    EXPECT_EQ(host->first_window(), nullptr);
}

}  // namespace
}  // namespace mirevale::shell
