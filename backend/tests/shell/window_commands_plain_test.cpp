// The form of the window commands without a Dock (Windows, Linux), against a
// window that keeps its state, as the event loop would leave it.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/log.h"
#include "shell/window_commands.h"

namespace mirevale::shell {
namespace {

using namespace std::chrono_literals;

// The defaulted == compares all three flags, which the tests use to match the expected state after
// each command.
struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = true;
    bool operator==(const WindowState&) const = default;
};

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    // Keeps the text after the first "] " of each stored log line.
    for (const auto& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// Carries out each request at once on a shared state and records it.
class StatefulWindow final : public Window {
public:
    // Every window shares the host's mutex, state and request list by reference, so all handed-out
    // windows act on one state and the host must outlive them.
    StatefulWindow(std::mutex& mutex, WindowState& state, std::vector<std::string>& requests)
        : mutex_(mutex), state_(state), requests_(requests) {}
    Status show() override {
        return apply("show", [](WindowState& s) { s.visible = true; });
    }
    Status hide() override {
        // Hiding also clears focus, which is why a later focus needs show and unminimize first.
        return apply("hide", [](WindowState& s) {
            s.visible = false;
            s.focused = false;
        });
    }
    Status unminimize() override {
        return apply("unminimize", [](WindowState& s) { s.minimized = false; });
    }
    Status focus() override {
        // Focus takes only on a visible, unminimized window, so the order show, unminimize, focus
        // matters. From {hidden, minimized}, show sets visible, unminimize clears minimized, and
        // focus then succeeds; focusing first would leave focused false.
        return apply("focus", [](WindowState& s) { s.focused = s.visible && !s.minimized; });
    }
    // Changes nothing but is still recorded, so any call to it would show in the request list.
    Status set_always_on_top(bool) override { return apply("on-top", [](WindowState&) {}); }
    Result<bool> is_visible() override {
        std::lock_guard lock(mutex_);
        return state_.visible;
    }

private:
    template <typename Change>
    Status apply(const char* name, Change change) {
        // Recording and changing under one lock keeps the request order equal to the order of
        // state changes when bodies run at once.
        std::lock_guard lock(mutex_);
        requests_.push_back(name);
        change(state_);
        return ok_status();
    }
    std::mutex& mutex_;
    WindowState& state_;
    std::vector<std::string>& requests_;
};

class StatefulHost final : public WindowHost {
public:
    explicit StatefulHost(bool has_window) : has_window_(has_window) {}

    std::shared_ptr<Window> first_window() override {
        std::lock_guard lock(mutex_);
        // Snapshots the log at the moment of lookup, which lets a test prove that the command
        // logged before it asked for a window.
        logs_at_lookup.push_back(log_messages());
        // A host built without a window answers each lookup with nullptr.
        if (!has_window_) return nullptr;
        auto window = std::make_shared<StatefulWindow>(mutex_, state, requests);
        // Only weak references are kept, so a test can check that the command released the window.
        handed_out.push_back(window);
        return window;
    }
    Status set_activation_policy(ActivationPolicy) override {
        std::lock_guard lock(mutex_);
        requests.push_back("policy");
        return ok_status();
    }
    void wait(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        // Records the wait but does not sleep, so commands that wait stay fast.
        requests.push_back("wait");
    }

    WindowState state;
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> logs_at_lookup;
    std::vector<std::weak_ptr<Window>> handed_out;

private:
    std::mutex mutex_;
    bool has_window_;
};

struct StateCase {
    std::string name;
    // The command under test, called with the host as its only argument.
    Result<nlohmann::json> (*body)(WindowHost&);
    WindowState before;
    std::vector<std::string> requests;
    WindowState after;
    std::string printed;
    std::string reply;
};

TEST(PlainWindowCommands, RequestsWhateverTheWindowsState) {
    const std::string shown = R"({"message":"Application shown from tray","success":true})";
    const std::string hidden = R"({"message":"Application hidden to tray","success":true})";
    const std::string show_lines = "Showing application from tray\nWindow shown successfully\n";
    const std::string hide_lines = "Hiding application to tray\nWindow hidden successfully\n";
    const std::vector<StateCase> cases = {
        {"show, already visible and focused", show_from_tray_plain, {true, false, true},
         {"show", "unminimize", "focus"}, {true, false, true}, show_lines, shown},
        {"show, minimised", show_from_tray_plain, {true, true, false},
         {"show", "unminimize", "focus"}, {true, false, true}, show_lines, shown},
        {"show, hidden while minimised", show_from_tray_plain, {false, true, false},
         {"show", "unminimize", "focus"}, {true, false, true}, show_lines, shown},
        {"hide, visible", minimize_to_tray_plain, {true, false, true}, {"hide"}, {false, false, false}, hide_lines,
         hidden},
        {"hide, already hidden", minimize_to_tray_plain, {false, false, false}, {"hide"}, {false, false, false},
         hide_lines, hidden},
        {"dock refresh, hidden", force_refresh_dock_icon_plain, {false, false, false}, {}, {false, false, false}, "",
         R"({"message":"Dock icon refresh completed","success":true})"},
        {"dock refresh, minimised", force_refresh_dock_icon_plain, {true, true, false}, {}, {true, true, false}, "",
         R"({"message":"Dock icon refresh completed","success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh host, so requests and state never carry over between cases.
        StatefulHost host(true);
        host.state = c.before;
        clear_logs_for_testing();
        ::testing::internal::CaptureStdout();
        const Result<nlohmann::json> reply = c.body(host);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.value().dump(), c.reply);
        // Beyond matching the text, the reply must have exactly two members.
        EXPECT_EQ(reply.value().size(), 2u);
        // The requests are the same whatever the starting state; the commands do not query the
        // window first.
        EXPECT_EQ(host.requests, c.requests);
        EXPECT_TRUE(host.state == c.after);
    }
}

TEST(PlainWindowCommands, LogBeforeLookupSnapshotNotKept) {
    for (const bool has_window : {true, false}) {
        SCOPED_TRACE(has_window ? "with a window" : "without a window");
        for (auto body : {show_from_tray_plain, minimize_to_tray_plain}) {
            StatefulHost host(has_window);
            clear_logs_for_testing();
            ::testing::internal::CaptureStdout();
            (void)body(host);
            ::testing::internal::GetCapturedStdout();
            // One lookup, made after the command's log line was written (the
            // log's lock and the window table's are never held together).
            ASSERT_EQ(host.logs_at_lookup.size(), 1u);
            // The snapshot equals the final log, so the single line was written before the lookup
            // and nothing was logged after it.
            EXPECT_EQ(host.logs_at_lookup[0], log_messages());
            EXPECT_EQ(log_messages().size(), 1u);
            // The body lets go of the window it acted on.
            for (const auto& window : host.handed_out) EXPECT_TRUE(window.expired());
        }
    }

    // The Dock refresh of this form looks nothing up and logs nothing.
    StatefulHost host(true);
    clear_logs_for_testing();
    ::testing::internal::CaptureStdout();
    (void)force_refresh_dock_icon_plain(host);
    // Nothing is printed, looked up or logged, even with a window present.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(host.logs_at_lookup.empty());
    EXPECT_TRUE(log_messages().empty());
}

TEST(PlainWindowCommands, OverlappingRunsEachLogAndRequest) {
    // The tray item and a tray icon click may start the body twice at once.
    StatefulHost host(true);
    // Starts hidden, unminimized and unfocused.
    host.state = {false, false, false};
    clear_logs_for_testing();
    ::testing::internal::CaptureStdout();
    auto first = std::async(std::launch::async, [&] { return show_from_tray_plain(host); });
    auto second = std::async(std::launch::async, [&] { return show_from_tray_plain(host); });
    // Bounds each wait to 10 s so a stuck run shows as a failed assertion.
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Showing application from tray", "Showing application from tray"}));
    // Two runs of three requests each; their interleaving is not fixed, so only the count is
    // checked.
    EXPECT_EQ(host.requests.size(), 6u);
    // Any interleaving ends visible and focused. Neither run hides or minimizes, so each focus
    // comes after its own run's show and unminimize and succeeds.
    EXPECT_TRUE(host.state == (WindowState{true, false, true}));
}

}  // namespace
}  // namespace mirevale::shell
