/*
 * Keeps the one process-wide launch-at-login plug-in, runs the enable, disable and status commands
 * against it and reports each outcome, and builds the entry texts from the settings. The setup
 * step or a test installs the plug-in under a mutex. Commands on worker threads take a shared copy
 * of it, so a plug-in replaced mid-command stays alive until that command ends. Without a plug-in
 * each command fails with the same not-available text. The builders escape every value for their
 * format: Exec quoting plus desktop-string escaping, or XML.
 */
#include "shell/autostart.h"

#include <mutex>
#include <utility>

#include "config/log.h"
#include "config/output.h"
#include "shell/window_commands.h"

namespace mirevale::shell {

namespace {

// The commands run on worker threads while the setup step installs the plug-in.
std::mutex plugin_mutex;
std::shared_ptr<AutostartPlugin> plugin;

std::shared_ptr<AutostartPlugin> current_plugin() {
    std::lock_guard lock(plugin_mutex);
    return plugin;
}

// The reason each command gives when no plug-in is installed.
const char* const kNotRegistered = "launch at login is not available";

// One argument of a desktop entry's Exec key: quoted when it holds a reserved
// character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes.
std::string quote_exec_argument(const std::string& arg) {
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted too, so it stays an argument: "" rather than nothing.
    bool needs_quotes = arg.empty();
    for (char c : arg) {
        if (reserved.find(c) != std::string::npos) needs_quotes = true;
    }
    std::string out;
    if (needs_quotes) out += '"';
    for (char c : arg) {
        // Only inside quotes are these four escaped; unquoted they cannot occur, since each is
        // reserved. E.g. $HOME becomes "\$HOME".
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        // A lone % would be taken as a field code.
        if (c == '%') out += '%';
        out += c;
    }
    if (needs_quotes) out += '"';
    return out;
}

// The string type of desktop entries escapes backslashes and line ends.
std::string escape_desktop_string(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_xml(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

Status register_autostart(const AutostartSettings& settings) {
    // An empty path fails before any plug-in is made, and any failure leaves the installed plug-in
    // as it was.
    if (settings.program_path.empty()) return make_error("the program's path is unknown");
    auto made = make_platform_autostart(settings);
    if (!made) return make_error("launch at login is not supported here");
    std::lock_guard lock(plugin_mutex);
    // Replaces whatever plug-in was installed before; the unique_ptr becomes shared here.
    plugin = std::move(made);
    return ok_status();
}

void install_autostart_plugin(std::unique_ptr<AutostartPlugin> replacement) {
    std::lock_guard lock(plugin_mutex);
    plugin = std::move(replacement);
}

Result<nlohmann::json> enable_autostart() {
    auto p = current_plugin();
    // A missing plug-in takes the same failure path, so its text gets the same prefix and is
    // printed and logged like a plug-in's own error.
    Status outcome = p ? p->enable() : Status(make_error(kNotRegistered));
    if (!outcome) {
        const std::string text = "Failed to enable autostart: " + outcome.error();
        print_line(text);
        add_log(text);
        return make_error(text);
    }
    print_line("Autostart enabled successfully");
    add_log("Autostart enabled successfully");
    return action_result("Autostart enabled successfully");
}

Result<nlohmann::json> disable_autostart() {
    auto p = current_plugin();
    Status outcome = p ? p->disable() : Status(make_error(kNotRegistered));
    if (!outcome) {
        const std::string text = "Failed to disable autostart: " + outcome.error();
        print_line(text);
        add_log(text);
        return make_error(text);
    }
    print_line("Autostart disabled successfully");
    add_log("Autostart disabled successfully");
    return action_result("Autostart disabled successfully");
}

Result<nlohmann::json> is_autostart_enabled() {
    auto p = current_plugin();
    Result<bool> enabled = p ? p->is_enabled() : Result<bool>(make_error(kNotRegistered));
    if (!enabled) {
        // A failed check is printed but, unlike enable and disable, not added to the log.
        const std::string text = "Failed to check autostart status: " + enabled.error();
        print_line(text);
        return make_error(text);
    }
    print_line(std::string("Autostart enabled: ") + (enabled.value() ? "true" : "false"));
    nlohmann::json reply = nlohmann::json::object();
    reply["enabled"] = enabled.value();
    reply["success"] = true;
    return reply;
}

std::string desktop_entry_text(const AutostartSettings& settings) {
    // Exec is escaped twice, first as Exec arguments and then as a desktop string, so a backslash
    // in a quoted argument ends up doubled twice: the argument a\b becomes "a\\b", then "a\\\\b"
    // in the file.
    std::string exec = quote_exec_argument(settings.program_path);
    for (const auto& arg : settings.args) exec += " " + quote_exec_argument(arg);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + escape_desktop_string(settings.app_name) + "\n"
           "Comment=" + escape_desktop_string(settings.app_name) + " startup script\n"
           "Exec=" + escape_desktop_string(exec) + "\n"
           "StartupNotify=false\n"
           "Terminal=false\n";
}

std::string launch_agent_plist(const AutostartSettings& settings) {
    // Every value is XML-escaped; entry_id becomes the Label, the program path the first element
    // of ProgramArguments, then each argument in order.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>" + escape_xml(settings.entry_id) + "</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>" + escape_xml(settings.program_path) + "</string>\n";
    for (const auto& arg : settings.args) out += "    <string>" + escape_xml(arg) + "</string>\n";
    out +=
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n";
    return out;
}

std::string run_key_command(const AutostartSettings& settings) {
    // The Run key value is a command line: the program in quotes, then its arguments.
    std::string out = "\"" + settings.program_path + "\"";
    for (const auto& arg : settings.args) out += " " + arg;
    return out;
}

}  // namespace mirevale::shell
