#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/permission_gate.h"

namespace {

using mirevale::web::check_permission;

constexpr const char* kPage = "app://localhost/index.html";

TEST(PermissionGate, Table) {
    struct Case {
        std::string command;
        std::string window;
        std::string page;
        std::string target;
        bool allowed;
    };
    const std::vector<Case> cases = {
        // What the page uses.
        {"plugin:event|listen", "main", kPage, "", true},
        {"plugin:event|unlisten", "main", kPage, "", true},
        {"plugin:notification|notify", "main", kPage, "", true},
        {"plugin:notification|request_permission", "main", kPage, "", true},
        {"plugin:notification|is_permission_granted", "main", kPage, "", true},
        {"plugin:app|version", "main", "app://localhost/", "", true},
        {"plugin:autostart|is_enabled", "main", kPage, "", true},
        {"plugin:window|is_visible", "main", "app://localhost", "", true},
        {"plugin:window|internal_toggle_maximize", "main", kPage, "", true},
        // Outside the grant: window changes, the whole file system.
        {"plugin:window|set_title", "main", kPage, "", false},
        {"plugin:window|close", "main", kPage, "", false},
        {"plugin:app|app_hide", "main", kPage, "", false},
        {"plugin:opener|open_path", "main", kPage, "", false},
        {"plugin:fs|read_text_file", "main", kPage, "", false},
        {"plugin:fs|write_file", "main", kPage, "", false},
        {"plugin:fs|remove", "main", kPage, "", false},
        // Unknown or malformed names.
        {"plugin:nothing|here", "main", kPage, "", false},
        {"plugin:event|", "main", kPage, "", false},
        {"plugin:event", "main", kPage, "", false},
        {"plugin:event|listen|x", "main", kPage, "", false},
        {"Plugin:event|listen", "main", kPage, "", false},
        // Another window, or a page that is not the packaged one.
        {"plugin:event|listen", "settings", kPage, "", false},
        {"plugin:event|listen", "Main", kPage, "", false},
        {"plugin:event|listen", "main", "https://evil.example/index.html", "", false},
        {"plugin:event|listen", "main", "app://localhost.evil/index.html", "", false},
        {"plugin:event|listen", "main", "app://localhost:8080/index.html", "", false},
        {"plugin:event|listen", "main", "http://localhost:1420/", "", false},
        {"plugin:event|listen", "main", "", "", false},
        // The opener's scope.
        {"plugin:opener|open_url", "main", kPage, "https://example.com/help?q=1", true},
        {"plugin:opener|open_url", "main", kPage, "http://example.com/", true},
        {"plugin:opener|open_url", "main", kPage, "HTTPS://EXAMPLE.COM/", true},
        {"plugin:opener|open_url", "main", kPage, "mailto:kitchen@example.com", true},
        {"plugin:opener|open_url", "main", kPage, "tel:+3312345678", true},
        {"plugin:opener|open_url", "main", kPage, "file:///etc/passwd", false},
        {"plugin:opener|open_url", "main", kPage, "javascript:alert(1)", false},
        {"plugin:opener|open_url", "main", kPage, "ftp://example.com/", false},
        {"plugin:opener|open_url", "main", kPage, "https:example.com", false},
        {"plugin:opener|open_url", "main", kPage, "", false},
        {"plugin:opener|open_url", "main", "https://evil.example/", "https://example.com/", false},
    };
    for (const auto& c : cases) {
        auto result = check_permission(c.command, c.window, c.page, c.target);
        EXPECT_EQ(result.ok(), c.allowed) << c.command << " window=" << c.window << " page=" << c.page
                                          << " target=" << c.target;
        if (!c.allowed) {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

TEST(PermissionGate, GrantHoldsTheDefaultSetsOfTheCoreLaunchAtLoginNotificationsAndOpener) {
    auto granted = mirevale::web::granted_commands();
    std::set<std::string> unique(granted.begin(), granted.end());
    EXPECT_EQ(unique.size(), granted.size()) << "a command is granted twice";

    // How many commands each module's default set holds, counted here
    // independently of the gate's own table.
    const std::map<std::string, std::size_t> per_module = {
        {"app", 4},    {"event", 4},     {"image", 5},      {"menu", 22},         {"path", 8},   {"resources", 1},
        {"tray", 11},  {"webview", 4},   {"window", 26},    {"autostart", 3},     {"notification", 16},
        {"opener", 2},
    };
    std::map<std::string, std::size_t> counted;
    for (const std::string& command : granted) {
        ASSERT_EQ(command.rfind("plugin:", 0), 0u) << command;
        const std::size_t bar = command.find('|');
        ASSERT_NE(bar, std::string::npos) << command;
        ++counted[command.substr(7, bar - 7)];
    }
    EXPECT_EQ(counted, per_module);
    EXPECT_EQ(granted.size(), 106u);

    // Windows are only queried (and maximised through the internal switch):
    // none of the commands that change one is granted.
    for (const char* change : {"create", "close", "destroy", "show", "hide", "minimize", "unminimize", "maximize",
                               "unmaximize", "toggle_maximize", "set_focus", "set_title", "set_size", "set_position",
                               "set_fullscreen", "set_always_on_top", "set_decorations", "set_icon",
                               "set_skip_taskbar", "start_dragging"}) {
        const std::string command = std::string("plugin:window|") + change;
        EXPECT_EQ(unique.count(command), 0u) << command;
        EXPECT_FALSE(check_permission(command, "main", kPage).ok()) << command;
    }

    std::size_t refused = 0;
    for (const auto& command : mirevale::web::catalogue_commands()) {
        const bool in_grant = unique.count(command) > 0;
        const std::string target = command == "plugin:opener|open_url" ? "https://example.com" : "";
        EXPECT_EQ(check_permission(command, "main", kPage, target).ok(), in_grant) << command;
        if (command.rfind("plugin:fs|", 0) == 0) {
            EXPECT_FALSE(in_grant) << command;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
}

TEST(PermissionGate, RefusalsNameTheCommand) {
    EXPECT_EQ(check_permission("plugin:fs|read_text_file", "main", kPage).error(),
              "fs.read_text_file not allowed. Permissions associated with this command: fs:allow-read_text_file");
    EXPECT_EQ(check_permission("plugin:opener|open_url", "main", kPage, "file:///etc/passwd").error(),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(check_permission("plugin:nothing|here", "main", kPage).error(), "command plugin:nothing|here not found");
}

}  // namespace
