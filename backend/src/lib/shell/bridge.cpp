/*
 * Carries calls from the web page into the program and sends answers back through Qt signals.
 * invoke refuses any page other than the program's packaged page, parses the JSON arguments, then
 * either runs a plugin: command itself after a permission check or hands the call to the
 * CommandRegistry with a BridgeSink that answers through settled. Events for the page go out
 * through the event signal. The page URL is read anew on each call through the getter set_page
 * installs; the notifier and URL opener are optional hooks, and without them the matching commands
 * fail.
 */
#include "shell/bridge.h"

#include <QWebEnginePage>
#include <QtGlobal>

#include "web/app_context.h"
#include "web/permission_gate.h"

namespace mirevale::shell {

namespace {

// Converts with an explicit size, so the whole string crosses, embedded null bytes included.
QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string to_std(const QString& s) { return s.toUtf8().toStdString(); }

std::string json_text(const nlohmann::json& value) {
    // Invalid UTF-8 is replaced rather than throwing, and non-ASCII text is not escaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers the page through the bridge's signal, on the main thread.
class BridgeSink : public AnswerSink {
public:
    BridgeSink(Bridge* bridge, QString call_id) : bridge_(bridge), call_id_(std::move(call_id)) {}
    void resolve(const std::string& payload_json) override {
        if (bridge_) emit bridge_->settled(call_id_, true, to_qstring(payload_json));
    }
    void reject(const std::string& error) override {
        // The error goes out as a JSON string, so the text x is sent as "x".
        if (bridge_) emit bridge_->settled(call_id_, false, to_qstring(json_text(error)));
    }

private:
    // Held through a QPointer: an answer that arrives after the bridge is gone is dropped instead
    // of emitted.
    QPointer<Bridge> bridge_;
    QString call_id_;
};

// A non-object, a missing key or a non-string value all give an empty string.
std::string string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

Bridge::Bridge(CommandRegistry& registry, QWebEnginePage* page, QString window_label, QObject* parent)
    : QObject(parent), registry_(registry), window_label_(std::move(window_label)) {
    set_page(page);
}

void Bridge::set_page(QWebEnginePage* page) {
    // The getter captures a QPointer, so once the page is destroyed it yields an empty URL instead
    // of reaching the freed page.
    QPointer<QWebEnginePage> guarded(page);
    page_url_ = [guarded]() {
        return guarded ? to_std(guarded->url().toString(QUrl::FullyEncoded)) : std::string{};
    };
}

void Bridge::set_notifier(std::function<Status(const QString&, const QString&)> notifier) {
    notifier_ = std::move(notifier);
}

void Bridge::set_url_opener(std::function<bool(const QUrl&)> opener) { url_opener_ = std::move(opener); }

Status Bridge::emit_app_event(const std::string& name, const nlohmann::json& payload) {
    std::string text;
    try {
        // Any exception from serialising becomes an error, and no event is emitted.
        text = json_text(payload);
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
    emit event(to_qstring(name), to_qstring(text));
    return ok_status();
}

bool Bridge::open_external(const QUrl& url) {
    const std::string page_url = page_url_ ? page_url_() : std::string{};
    const std::string target = to_std(url.toString(QUrl::FullyEncoded));
    // The same permission check as the page's open_url command, with the URL as its target;
    // without an opener the answer is false.
    if (!web::check_permission("plugin:opener|open_url", to_std(window_label_), page_url, target)) return false;
    return url_opener_ && url_opener_(url);
}

void Bridge::answer(const QString& call_id, const Reply& reply) {
    BridgeSink sink(this, call_id);
    if (!reply) {
        sink.reject(reply.error());
        return;
    }
    sink.resolve(reply.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Bridge::invoke(const QString& callId, const QString& command, const QString& argsJson) {
    // Nothing may escape into the channel: every path ends in one answer.
    try {
        const std::string name = to_std(command);
        const std::string page_url = page_url_ ? page_url_() : std::string{};
        // The calling page is checked before the arguments are parsed, so a foreign page is
        // refused whatever it sent.
        if (!web::is_packaged_page_url(page_url)) {
            answer(callId, make_error("command " + name + " refused: the calling page is not the program's page"));
            return;
        }

        nlohmann::json args;
        try {
            args = nlohmann::json::parse(to_std(argsJson));
        } catch (const std::exception& e) {
            answer(callId, make_error("invalid args for command `" + name + "`: " + e.what()));
            return;
        }

        if (web::is_plugin_command(name)) {
            // Only open_url is checked against a target, the url member of its arguments; every
            // other plugin command is checked with an empty one.
            auto target = name == "plugin:opener|open_url" ? string_member(args, "url") : std::string{};
            auto allowed = web::check_permission(name, to_std(window_label_), page_url, target);
            if (!allowed) {
                answer(callId, Error{allowed.error()});
                return;
            }
            answer(callId, run_plugin_command(name, args));
            return;
        }

        // The sink is shared so the registry can keep it and answer later; a false from handle is
        // answered as an unknown command.
        if (!registry_.handle(name, std::move(args), std::make_shared<BridgeSink>(this, callId))) {
            answer(callId, make_error("command " + name + " not found"));
        }
    } catch (const std::exception& e) {
        answer(callId, make_error(std::string("command failed: ") + e.what()));
    } catch (...) {
        answer(callId, make_error("command failed"));
    }
}

Reply Bridge::run_plugin_command(const std::string& command, const nlohmann::json& args) {
    using oj = nlohmann::ordered_json;
    // Listener ids just count up per bridge, and unlisten does nothing on this side.
    if (command == "plugin:event|listen") return oj(next_listener_id_++);
    if (command == "plugin:event|unlisten") return oj(nullptr);
    if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        auto name = string_member(args, "event");
        if (name.empty()) return make_error("invalid args `event` for command `emit`: missing event name");
        // Without a payload member the event carries null; e.g. {"event":"x"} emits x with null.
        auto status = emit_app_event(name, args.is_object() && args.contains("payload") ? args["payload"] : nullptr);
        if (!status) return Error{status.error()};
        return oj(nullptr);
    }
    if (command == "plugin:notification|notify" || command == "plugin:notification|show") {
        // The page sends {title, body}; the plug-in's own script nests them in `options`.
        const nlohmann::json& options = args.is_object() && args.contains("options") ? args["options"] : args;
        if (!notifier_) return make_error("notifications are not available");
        auto shown = notifier_(to_qstring(string_member(options, "title")), to_qstring(string_member(options, "body")));
        if (!shown) return Error{shown.error()};
        return oj(nullptr);
    }
    if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state" ||
        command == "plugin:notification|check_permissions") {
        // Notification permission is always reported as granted.
        return oj("granted");
    }
    if (command == "plugin:notification|is_permission_granted") return oj(true);
    if (command == "plugin:opener|open_url") {
        // Strict parsing rejects malformed URLs; a URL the opener refuses, or a missing opener,
        // gives the same error as an invalid one.
        QUrl url(to_qstring(string_member(args, "url")), QUrl::StrictMode);
        if (!url.isValid() || !url_opener_ || !url_opener_(url)) {
            return make_error("Failed to open url " + string_member(args, "url"));
        }
        return oj(nullptr);
    }
    if (command == "plugin:app|version") return oj(web::app_version());
    if (command == "plugin:app|name") return oj(web::kProductName);
    if (command == "plugin:app|identifier") return oj(web::kIdentifier);
    if (command == "plugin:app|tauri_version") return oj(qVersion());
    // Any other plugin command is refused by name.
    return make_error("command " + command + " is not available in this program");
}

}  // namespace mirevale::shell
