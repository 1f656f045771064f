/*
 * Drives a Bridge over a CommandRegistry whose worker half and main-thread half both run tasks
 * inline, so every invoke is answered before it returns. The fixture fakes the page address, the
 * notifier and the URL opener, and records what the bridge's settled and event signals carry.
 * call() checks that each invocation produced exactly one answer. The tests cover reply text for
 * known, malformed, unknown and plugin-style commands, the notifier and opener paths, application
 * events, and refusal when the page address is not the program's own.
 */
#include <string>
#include <vector>

#include <QString>
#include <QUrl>
#include <gtest/gtest.h>

#include "shell/bridge.h"

namespace {

using namespace mirevale::shell;
using mirevale::make_error;
using mirevale::ok_status;
using mirevale::Status;

// One settled signal: the request id, whether it succeeded, and the payload as JSON text.
struct Answer {
    std::string id;
    bool ok;
    std::string payload;
};

// A bridge over a registry whose asynchronous tasks run at once, with the
// page's address, the notifier and the opener faked.
struct BridgeFixture : ::testing::Test {
    std::string page_url = "app://localhost/index.html";
    std::vector<Answer> answers;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::string> opened;
    // Set to false to make the fake notifier fail, as it does when nothing can show a
    // notification.
    bool notifications_shown = true;
    // Both executor halves run each task at once, so asynchronous commands answer within invoke.
    // registry is declared before bridge, so it is built before bridge is built from it.
    CommandRegistry registry{make_bodies(), {[](std::function<void()> t) { t(); }, [](std::function<void()> t) { t(); }}};
    Bridge bridge{registry, nullptr, "main"};

    // Only greet and test_print have bodies here; greet calls the program's own greet, so its
    // reply text is the real one.
    static Bodies make_bodies() {
        Bodies bodies;
        bodies["greet"] = [](const Args& a) { return greet(a.text(0)); };
        bodies["test_print"] = [](const Args& a) -> Reply {
            return nlohmann::ordered_json{{"message", "printed on " + a.text(0)}, {"success", true}};
        };
        return bodies;
    }

    void SetUp() override {
        // The page address is read through this lambda, so a test changes page_url between calls
        // to change what the bridge sees.
        bridge.set_page_url_source([this] { return page_url; });
        bridge.set_notifier([this](const QString& t, const QString& b) {
            if (!notifications_shown) return Status(make_error("no tray host"));
            notifications.emplace_back(t.toStdString(), b.toStdString());
            return ok_status();
        });
        bridge.set_url_opener([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return true;
        });
        // With inline executors these signals fire before invoke returns, so answers and events
        // are filled by the time call() or the test looks.
        QObject::connect(&bridge, &Bridge::settled, [this](const QString& id, bool ok, const QString& payload) {
            answers.push_back({id.toStdString(), ok, payload.toStdString()});
        });
        QObject::connect(&bridge, qOverload<const QString&, const QString&>(&Bridge::event), [this](const QString& name, const QString& payload) {
            events.emplace_back(name.toStdString(), payload.toStdString());
        });
    }

    Answer call(const char* command, const char* args) {
        const std::size_t before = answers.size();
        bridge.invoke("c1", command, args);
        // A missing answer or a second one fails this check; the last answer is still returned, or
        // an empty Answer if none came.
        EXPECT_EQ(answers.size(), before + 1) << command << " must be answered exactly once";
        return answers.empty() ? Answer{} : answers.back();
    }
};

TEST_F(BridgeFixture, AnswersEveryCallOnceWithJsonText) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        std::string payload;
    };
    // Payloads are compared as JSON text: strings keep their quotes, listen returns ids that rise
    // from 1, and unlisten gives null.
    const std::vector<Case> cases = {
        {"greet", R"({"name":"Ana"})", true, R"("Hello, Ana! You've been greeted from the backend!")"},
        {"test_print", R"({"printerName":"POS80"})", true, R"({"message":"printed on POS80","success":true})"},
        {"greet", R"({"name":true})", false,
         R"("invalid args `name` for command `greet`: invalid type: boolean `true`, expected a string")"},
        {"greet", R"({"name":"x")", false, ""},  // not JSON: rejected, text checked below
        {"get-app-version", "{}", false, R"("command get-app-version not found")"},
        {"plugin:fs|read_text_file", R"({"path":"/etc/passwd"})", false,
         R"("fs.read_text_file not allowed. Permissions associated with this command: fs:allow-read_text_file")"},
        {"plugin:window|set_title", R"({"value":"x"})", false,
         R"("window.set_title not allowed. Permissions associated with this command: window:allow-set_title")"},
        {"plugin:event|listen", R"({"event":"check-for-updates"})", true, "1"},
        {"plugin:event|listen", R"({"event":"check-for-updates"})", true, "2"},
        {"plugin:event|unlisten", R"({"event":"check-for-updates","eventId":1})", true, "null"},
        {"plugin:notification|is_permission_granted", "{}", true, "true"},
        {"plugin:notification|request_permission", "{}", true, R"("granted")"},
        {"plugin:app|version", "{}", true, R"("2.0.35")"},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", false,
         R"("Not allowed to open url file:///etc/passwd")"},
        {"plugin:menu|new", "{}", false, R"("command plugin:menu|new is not available in this program")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = call(c.command, c.args);
        EXPECT_EQ(answer.id, "c1");
        EXPECT_EQ(answer.ok, c.ok);
        if (!c.payload.empty()) {
            EXPECT_EQ(answer.payload, c.payload);
        } else {
            // For malformed JSON only the prefix is fixed: a quoted string starting with the
            // invalid-args text for greet, with no key named.
            EXPECT_EQ(answer.payload.rfind("\"invalid args for command `greet`: ", 0), 0u) << answer.payload;
        }
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(BridgeFixture, NotificationsGoToTheNotifierAndLinksToTheOpener) {
    EXPECT_TRUE(call("plugin:notification|notify", R"({"title":"Printed","body":"Order 12"})").ok);
    EXPECT_TRUE(call("plugin:notification|notify", R"({"options":{"title":"T","body":"B"}})").ok);
    EXPECT_EQ(notifications, (std::vector<std::pair<std::string, std::string>>{{"Printed", "Order 12"}, {"T", "B"}}));

    // One that nothing can show fails, so the page shows its alert instead.
    notifications_shown = false;
    // With the notifier failing, its error text comes back as the rejection payload and nothing is
    // recorded.
    auto refused = call("plugin:notification|notify", R"({"title":"Printed","body":"Order 13"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, R"("no tray host")");
    EXPECT_EQ(notifications.size(), 2u);

    EXPECT_TRUE(call("plugin:opener|open_url", R"({"url":"https://example.com/help"})").ok);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/help"});
    // open_external goes through the same opener: mailto is passed on and a file URL is refused,
    // so the opener saw two URLs in all.
    EXPECT_TRUE(bridge.open_external(QUrl("mailto:kitchen@example.com")));
    EXPECT_FALSE(bridge.open_external(QUrl("file:///etc/passwd")));
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(BridgeFixture, ApplicationEventsCarryJsonPayloads) {
    // A null payload is sent as the JSON text null.
    ASSERT_TRUE(bridge.emit_app_event("check-for-updates", nullptr).ok());
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"check-for-updates", "null"}}));
}

TEST_F(BridgeFixture, OnlyThePackagedPageIsAnswered) {
    // Each address differs from the program's page by scheme or host, or is empty. For each one,
    // greet, notify and open_external must all be refused.
    for (const char* url : {"https://evil.example/", "app://localhost.evil/index.html", "", "file:///tmp/x.html"}) {
        page_url = url;
        auto answer = call("greet", R"({"name":"x"})");
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.payload, R"("command greet refused: the calling page is not the program's page")");
        EXPECT_FALSE(call("plugin:notification|notify", R"({"title":"t","body":"b"})").ok);
        EXPECT_FALSE(bridge.open_external(QUrl("https://example.com/")));
    }
    EXPECT_TRUE(notifications.empty());
    EXPECT_TRUE(opened.empty());
}

}  // namespace
