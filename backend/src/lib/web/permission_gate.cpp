/*
 * Decides plug-in command calls against a fixed catalogue. Each module lists the commands granted
 * to `main` and other commands that are known but refused. check_permission parses the name, finds
 * its module and then refuses in a fixed order: unknown command, command outside the grant, wrong
 * window, page outside the packaged origin, and for open_url an address outside the opener's
 * scope. Each refusal has its own text. The two listing functions walk the same catalogue in its
 * order.
 */
#include "web/permission_gate.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "web/app_context.h"

namespace mirevale::web {

namespace {

// A command found in neither list is unknown and reported as "not found". One found only in
// `others` is known but refused, with the name of the permission it would need.
struct Module {
    std::string_view name;
    std::initializer_list<std::string_view> granted;  // the default set, as granted to `main`
    std::initializer_list<std::string_view> others;   // in the catalogue, outside the grant
};

// The catalogue. The core's default sets allow queries and objects of the
// page's own (menus, tray icons, images); changing windows is not among them.
const Module kModules[] = {
    {"app", {"version", "name", "tauri_version", "identifier"}, {"app_show", "app_hide", "default_window_icon", "set_app_theme"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
     {}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {}},
    {"resources", {"close"}, {}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
     {}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_zoom", "print", "reparent", "clear_all_browsing_data"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
      "internal_toggle_maximize"},
     {"create", "close", "destroy", "show", "hide", "minimize", "unminimize", "maximize", "unmaximize",
      "toggle_maximize", "set_focus", "set_title", "set_size", "set_position", "set_fullscreen",
      "set_always_on_top", "set_always_on_bottom", "set_decorations", "set_resizable", "set_icon",
      "set_skip_taskbar", "set_cursor_icon", "start_dragging", "request_user_attention", "set_content_protected"}},
    {"autostart", {"enable", "disable", "is_enabled"}, {}},
    {"notification",
     {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
      "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state"},
     {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"fs",
     {},
     {"read_text_file", "read_text_file_lines", "read_text_file_lines_next", "read_file", "read_dir", "write_file",
      "write_text_file", "mkdir", "remove", "rename", "copy_file", "exists", "stat", "lstat", "fstat", "truncate",
      "ftruncate", "open", "close", "read", "write", "seek", "create", "watch", "unwatch", "size"}},
};

// A linear search over the catalogue; the first module with the name wins, and an unknown name
// gives nullptr.
const Module* find_module(std::string_view name) {
    for (const auto& m : kModules) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

bool contains(std::initializer_list<std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Exactly one '|' is accepted, with a non-empty module and command around it. "plugin:|x",
// "plugin:event|", "plugin:a|b|c" and "plugin:event" all give nothing. The module is not checked
// against the catalogue here.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!starts_with(name, prefix)) return std::nullopt;
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    if (rest.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
    return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

// Only the prefix is tested, so "plugin:event" counts as a plugin command even though it does not
// parse; the gate then refuses it as not found.
bool is_plugin_command(std::string_view name) { return starts_with(name, "plugin:"); }

bool is_packaged_page_url(std::string_view page_url) {
    const std::string origin = kAppOrigin;
    if (!starts_with(page_url, origin)) return false;
    auto rest = page_url.substr(origin.size());
    // The origin must end here: "app://localhost.evil/" or "app://localhost:99/" is another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool opener_scope_allows(std::string_view url) {
    // The scheme is compared without regard to case, as URL schemes are.
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return true;              // "mailto:*", "tel:*"
    if (scheme == "http" || scheme == "https") return starts_with(rest, "//");  // "http://*", "https://*"
    return false;
}

// "plugin:fs|read_file" from `main` on the packaged page is refused with "fs.read_file not
// allowed. Permissions associated with this command: fs:allow-read_file". The window and page are
// only checked for granted commands, so an ungranted command always gets that text. The target is
// checked only for opener open_url, where an empty target is refused because it has no colon.
Status check_permission(std::string_view command, std::string_view window_label, std::string_view page_url,
                        std::string_view target_url) {
    auto parsed = parse_plugin_command(command);
    const Module* module = parsed ? find_module(parsed->module) : nullptr;
    // "Known" means listed in either set; an unparsable name, an unknown module and an unlisted
    // command all get the same text.
    if (!parsed || !module || (!contains(module->granted, parsed->command) && !contains(module->others, parsed->command))) {
        return make_error("command " + std::string(command) + " not found");
    }
    const std::string dotted = parsed->module + "." + parsed->command;
    if (!contains(module->granted, parsed->command)) {
        return make_error(dotted + " not allowed. Permissions associated with this command: " + parsed->module +
                          ":allow-" + parsed->command);
    }
    // The label must be exactly "main"; any other window is refused even when it shows the
    // packaged page.
    if (window_label != kMainWindowLabel) {
        return make_error(dotted + " not allowed on window \"" + std::string(window_label) + "\"");
    }
    if (!is_packaged_page_url(page_url)) {
        return make_error(dotted + " not allowed on URL " + std::string(page_url) +
                          ": the grant covers the packaged page only");
    }
    if (parsed->module == "opener" && parsed->command == "open_url" && !opener_scope_allows(target_url)) {
        return make_error("Not allowed to open url " + std::string(target_url));
    }
    return ok_status();
}

// Within each module the granted commands come first, then the others, and modules follow
// catalogue order.
std::vector<std::string> catalogue_commands() {
    std::vector<std::string> out;
    for (const auto& m : kModules) {
        for (auto c : m.granted) out.push_back("plugin:" + std::string(m.name) + "|" + std::string(c));
        for (auto c : m.others) out.push_back("plugin:" + std::string(m.name) + "|" + std::string(c));
    }
    return out;
}

// This is the granted subset of catalogue_commands, in the same order.
std::vector<std::string> granted_commands() {
    std::vector<std::string> out;
    for (const auto& m : kModules) {
        for (auto c : m.granted) out.push_back("plugin:" + std::string(m.name) + "|" + std::string(c));
    }
    return out;
}

}  // namespace mirevale::web
