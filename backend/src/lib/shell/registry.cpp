/*
 * Decodes and runs the page's commands by exact name. find_command looks a name up in the fixed
 * table, decode_args turns the call's JSON object into positional Args, and handle sends a worker
 * command to run_async while a main-thread command joins a queue drained by run_in_turn. A
 * main-thread command marked may_block is given to the ordered lane by start_on_lane, and the
 * queue stays stopped through lane_busy_ until that command's answer has been posted back, so
 * main-thread answers keep call order. Every call is wrapped in a OnceSink, so only the first
 * resolve or reject reaches the caller, and guarded turns any exception into a rejection text.
 */
#include "shell/registry.h"

#include <atomic>
#include <exception>
#include <optional>

#include "shell/tray.h"

namespace mirevale::shell {

namespace {

using K = ArgKind;
constexpr Runs M = Runs::MainThread;
constexpr Runs W = Runs::Worker;
// Written as the fourth field of a row it sets may_block; rows without it keep the default false.
constexpr bool kMayBlock = true;

// The order of each row's arguments is the position a body reads them by, e.g. check_for_updates
// reads username at 0 and baseUrl at 1; may_block is consulted only on the main-thread path.
std::vector<CommandSpec> build_table() {
    return {
        {"greet", M, {{"name", K::Text}}},
        {"get_config", M, {{"configPath", K::Text}}, kMayBlock},
        {"save_config", M, {{"configPath", K::Text}, {"config", K::ConfigRecord}, {"noPrompt", K::OptionalFlag}}, kMayBlock},
        {"wait_for_saved_key", W, {}},
        {"get_config_path_command", M, {}},
        {"get_environment_domain_url", M, {}},
        {"list_printers", M, {}, kMayBlock},
        {"check_printer_availability", M, {{"printerName", K::Text}}, kMayBlock},
        {"check_printer_sharing", M, {{"printerName", K::Text}}, kMayBlock},
        {"get_printer_troubleshooting_info", M, {{"printerName", K::Text}}, kMayBlock},
        {"save_printer_mappings", M, {{"configPath", K::Text}, {"printerMappings", K::AnyJson}}, kMayBlock},
        {"get_latest_logs", M, {}},
        {"get_app_version", M, {}},
        {"set_polling_status", M, {{"isActive", K::Flag}}},
        {"get_polling_status", M, {}},
        {"update_tray_status", M, {{"app", K::AppHandle}}},
        {"open_downloads_folder", M, {}, kMayBlock},
        {"test_connection", W, {{"domainUrl", K::Text}, {"key", K::Text}, {"configPath", K::Text}}},
        {"fetch_printers", W, {{"domainUrl", K::Text}, {"key", K::Text}}},
        {"poll_print_jobs", W, {{"domainUrl", K::Text}, {"key", K::Text}}},
        {"test_print", W, {{"printerName", K::Text}}},
        {"print_image_to_thermal", W, {{"printerName", K::Text}, {"pngBase64", K::Text}}},
        {"print_image_to_thermal_printer", W, {{"printerName", K::Text}, {"base64Image", K::Text}}},
        {"print_image_to_80mm_fast_printer", W, {{"printerName", K::Text}, {"base64Image", K::Text}}},
        {"print_image_from_url", W, {{"printerName", K::Text}, {"imageUrl", K::Text}}},
        {"cut_paper", W, {{"printerName", K::Text}, {"pinValue", K::Flag}}},
        {"open_drawer", W, {{"printerName", K::Text}, {"pinValue", K::Flag}}},
        {"test_batched_print", W, {{"printerName", K::Text}, {"jobs", K::Array}}},
        {"clear_printer_jobs", W, {{"printerName", K::Text}}},
        {"show_from_tray", W, {{"app", K::AppHandle}}},
        {"force_refresh_dock_icon", W, {{"app", K::AppHandle}}},
        {"minimize_to_tray", W, {{"app", K::AppHandle}}},
        {"enable_autostart", W, {{"app", K::AppHandle}}},
        {"disable_autostart", W, {{"app", K::AppHandle}}},
        {"is_autostart_enabled", W, {{"app", K::AppHandle}}},
        {"check_for_updates", W, {{"username", K::Text}, {"baseUrl", K::OptionalText}}},
        {"download_update", W, {{"downloadUrl", K::Text}, {"filename", K::Text}}},
    };
}

std::string invalid_args(const CommandSpec& spec, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(spec.name) + "`: " +
           std::string(reason);
}

// e.g. the value 5 expected as a string gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// Runs `f`; any exception becomes a rejection naming the command.
template <typename F>
Reply guarded(const CommandSpec& spec, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return make_error("command `" + std::string(spec.name) + "` failed: " + e.what());
    } catch (...) {
        return make_error("command `" + std::string(spec.name) + "` failed");
    }
}

// Answers once, whatever happens afterwards; serialising can fail too (for
// instance on text that is not UTF-8), so it is done here, not in the body.
void answer(AnswerSink& sink, const CommandSpec& spec, const Reply& reply) {
    // A rejection's text goes to the sink as is, with no serialising.
    if (!reply.ok()) {
        sink.reject(reply.error());
        return;
    }
    std::string text;
    try {
        // Indent -1 gives compact one-line text; the replace handler writes U+FFFD for bytes that
        // are not valid UTF-8 instead of throwing.
        text = reply.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        sink.reject("command `" + std::string(spec.name) + "` failed: " + e.what());
        return;
    }
    sink.resolve(text);
}

// Guards the sink so that a call is answered at most once.
class OnceSink : public AnswerSink {
public:
    explicit OnceSink(std::shared_ptr<AnswerSink> inner) : inner_(std::move(inner)) {}
    void resolve(const std::string& payload_json) override {
        // exchange returns the previous value atomically, so among repeated or concurrent calls
        // only the first sees false and forwards; every later resolve or reject is dropped.
        if (!done_.exchange(true)) inner_->resolve(payload_json);
    }
    void reject(const std::string& error) override {
        if (!done_.exchange(true)) inner_->reject(error);
    }

private:
    std::shared_ptr<AnswerSink> inner_;
    std::atomic<bool> done_{false};
};

}  // namespace

const std::vector<CommandSpec>& command_table() {
    // Built once on first use (function-local static initialisation is thread-safe); the names are
    // string literals, so the views stay valid for the program's life.
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    // Linear scan in table order; "Greet" or "greet " finds nothing and yields nullptr.
    for (const auto& spec : command_table()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

std::string describe_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // dump keeps the quotes and escapes, so "true" shows as string "true"; bad UTF-8 is
            // replaced rather than thrown on.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

Result<Args> decode_args(const CommandSpec& spec, const nlohmann::json& args) {
    std::vector<Args::Value> values;
    values.reserve(spec.args.size());
    static const nlohmann::json empty = nlohmann::json::object();
    // A null, array or scalar call body is read as an empty object, e.g. greet called with []
    // fails with "invalid args `name` for command `greet`: command greet missing required key
    // name".
    const nlohmann::json& object = args.is_object() ? args : empty;
    for (const auto& arg : spec.args) {
        if (arg.kind == ArgKind::AppHandle) {
            // The placeholder keeps positions aligned, so the arguments after an app handle keep
            // their index.
            values.emplace_back(std::monostate{});
            continue;
        }
        auto it = object.find(std::string(arg.key));
        if (it == object.end()) {
            // An absent optional text means not given; an absent optional flag means false; any
            // other absent key rejects the call.
            if (arg.kind == ArgKind::OptionalText) {
                values.emplace_back(std::optional<std::string>{});
                continue;
            }
            if (arg.kind == ArgKind::OptionalFlag) {
                values.emplace_back(false);
                continue;
            }
            return make_error(invalid_args(spec, arg.key,
                                           "command " + std::string(spec.name) + " missing required key " +
                                               std::string(arg.key)));
        }
        const nlohmann::json& v = *it;
        switch (arg.kind) {
            case ArgKind::Text:
                // Null is refused here, e.g. {"name": null} gives "... invalid type: null,
                // expected a string".
                if (!v.is_string()) return make_error(invalid_args(spec, arg.key, invalid_type(v, "a string")));
                values.emplace_back(v.get<std::string>());
                break;
            case ArgKind::Flag:
                if (!v.is_boolean()) return make_error(invalid_args(spec, arg.key, invalid_type(v, "a boolean")));
                values.emplace_back(v.get<bool>());
                break;
            case ArgKind::OptionalText:
                // Null is treated exactly like an absent key for both optional kinds.
                if (v.is_null()) {
                    values.emplace_back(std::optional<std::string>{});
                } else if (v.is_string()) {
                    values.emplace_back(std::optional<std::string>{v.get<std::string>()});
                } else {
                    return make_error(invalid_args(spec, arg.key, invalid_type(v, "a string")));
                }
                break;
            case ArgKind::OptionalFlag:
                if (v.is_null()) {
                    values.emplace_back(false);
                } else if (v.is_boolean()) {
                    values.emplace_back(v.get<bool>());
                } else {
                    return make_error(invalid_args(spec, arg.key, invalid_type(v, "a boolean")));
                }
                break;
            // AnyJson takes any present value, null included, copied into Args.
            case ArgKind::AnyJson: values.emplace_back(v); break;
            case ArgKind::Array:
                if (!v.is_array()) return make_error(invalid_args(spec, arg.key, invalid_type(v, "a sequence")));
                values.emplace_back(v);
                break;
            case ArgKind::ConfigRecord: {
                auto config = config_from_json_value(v);
                // The config reader's own error text becomes the reason after the key.
                if (!config) return make_error(invalid_args(spec, arg.key, config.error()));
                values.emplace_back(std::move(config).value());
                break;
            }
            // AppHandle was handled before the key lookup; this case only completes the switch.
            case ArgKind::AppHandle: break;
        }
    }
    // On success the Args hold one value per table argument, so position i matches row entry i.
    return Args(std::move(values));
}

Reply run_command(const CommandSpec& spec, const Body* body, const nlohmann::json& args) {
    return guarded(spec, [&]() -> Reply {
        // Decoding comes first, so bad arguments are reported even for a command that has no body.
        auto decoded = decode_args(spec, args);
        if (!decoded) return Error{decoded.error()};
        // Both a missing map entry and an empty std::function give the same "not yet available"
        // rejection.
        if (body == nullptr || !*body) {
            return make_error("command `" + std::string(spec.name) + "` not yet available");
        }
        return (*body)(decoded.value());
    });
}

namespace {

using Post = std::function<void(std::function<void()>)>;

// Posts the answer to the main thread; when that is impossible the call is
// still answered once, from here.
void answer_on_main(const Post& to_main, const CommandSpec& spec, std::shared_ptr<AnswerSink> once, Reply reply) {
    // Held by shared_ptr so copies of the posted closure (std::function needs a copyable callable)
    // share the reply instead of copying its JSON.
    auto shared = std::make_shared<Reply>(std::move(reply));
    try {
        // spec is captured by reference because it lives in the static table until the program
        // ends.
        to_main([&spec, once, shared] { answer(*once, spec, *shared); });
    } catch (...) {
        // When posting fails the answer is given from the current thread; the OnceSink still lets
        // only one answer through.
        answer(*once, spec, make_error("command `" + std::string(spec.name) + "` failed: cannot answer"));
    }
}

}  // namespace

CommandRegistry::CommandRegistry(Bodies bodies, Executor executor, DeferredBodies deferred)
    : bodies_(std::move(bodies)), executor_(std::move(executor)), deferred_(std::move(deferred)) {}

// The OnceSink wraps the caller's sink before branching, so every path below shares the same
// at-most-once guard.
bool CommandRegistry::handle(std::string_view name, nlohmann::json args, std::shared_ptr<AnswerSink> sink) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    auto once = std::make_shared<OnceSink>(std::move(sink));
    if (spec->runs == Runs::Worker) {
        run_async(*spec, std::move(args), std::move(once));
        return true;
    }
    // A pointer into bodies_ stays valid: the map is only filled in the constructor and never
    // changed afterwards.
    auto found = bodies_.find(std::string(spec->name));
    const Body* body = found == bodies_.end() ? nullptr : &found->second;
    waiting_.push_back(Pending{spec, body, std::move(args), std::move(once)});
    run_in_turn();
    return true;
}

void CommandRegistry::run_async(const CommandSpec& spec, nlohmann::json args, std::shared_ptr<AnswerSink> once) {
    // The body and the arguments travel to a worker; the answer comes back to
    // the main thread. `bodies_` and `deferred_` outlive every task: the
    // registry lives as long as the program's event loop.
    const Post to_main = executor_.to_main;
    std::function<void()> task;
    // The deferred map is looked up first, so a name found there never runs its plain body.
    if (auto deferred = deferred_.find(std::string(spec.name)); deferred != deferred_.end()) {
        const DeferredBody* body = &deferred->second;
        // mutable lets the task clear its own copy of the arguments once they are decoded.
        task = [&spec, body, args = std::move(args), once, to_main]() mutable {
            Continuation finish = [&spec, once, to_main](Reply reply) {
                answer_on_main(to_main, spec, once, std::move(reply));
            };
            // Refused before the work was handed on (arguments, a body that
            // threw): answered at once. Otherwise `finish` answers later.
            Reply refused = guarded(spec, [&]() -> Reply {
                auto decoded = decode_args(spec, args);
                // The body's work may outlast this task: the text it keeps
                // (a Base64 image) is held by it alone.
                args = nullptr;
                if (!decoded) return Error{decoded.error()};
                (*body)(decoded.value(), finish);
                // This null only signals that the work was handed on; it is never sent, because
                // finish is called here only for a failed Reply.
                return nlohmann::ordered_json(nullptr);
            });
            if (!refused.ok()) finish(std::move(refused));
        };
    } else {
        auto found = bodies_.find(std::string(spec.name));
        const Body* body = found == bodies_.end() ? nullptr : &found->second;
        // The plain body runs on the worker; only serialising and answering happen on the main
        // thread, inside answer.
        task = [&spec, body, args = std::move(args), once, to_main]() {
            answer_on_main(to_main, spec, once, run_command(spec, body, args));
        };
    }
    try {
        executor_.run_async(std::move(task));
    } catch (const std::exception& e) {
        // The task never ran, so this is the call's only answer, given on the main thread.
        answer(*once, spec, make_error("command `" + std::string(spec.name) + "` failed: " + e.what()));
    }
}

void CommandRegistry::run_in_turn() {
    // e.g. queue [list_printers, greet]: list_printers goes to the lane and sets lane_busy_, the
    // loop stops, and greet waits until the lane's answer has been posted.
    while (!lane_busy_ && !waiting_.empty()) {
        Pending call = std::move(waiting_.front());
        waiting_.pop_front();
        // Without run_ordered a may_block command runs inline like any other.
        if (call.spec->may_block && executor_.run_ordered) {
            start_on_lane(std::move(call));
        } else {
            answer(*call.sink, *call.spec, run_command(*call.spec, call.body, call.args));
        }
    }
}

void CommandRegistry::start_on_lane(Pending call) {
    // Set before handing on, so calls arriving meanwhile queue up instead of overtaking.
    lane_busy_ = true;
    auto shared = std::make_shared<Pending>(std::move(call));
    // The lane's thread touches nothing of the registry: a tool may still be
    // running while the program ends.
    std::optional<Body> body;
    if (shared->body != nullptr) body = *shared->body;
    auto task = [this, shared, body = std::move(body), to_main = executor_.to_main]() {
        // Runs on the lane's thread; spec points into the static table and the body is the task's
        // own copy.
        auto reply = std::make_shared<Reply>(run_command(*shared->spec, body ? &*body : nullptr, shared->args));
        try {
            // Answer first, then free the lane, then drain the queue, all on the main thread, so
            // answers keep call order.
            to_main([this, shared, reply] {
                answer(*shared->sink, *shared->spec, *reply);
                lane_busy_ = false;
                run_in_turn();
            });
        } catch (...) {
            // The program is ending: nothing runs in turn any more.
            answer(*shared->sink, *shared->spec, *reply);
        }
    };
    try {
        executor_.run_ordered(std::move(task));
    } catch (const std::exception& e) {
        // Clearing the flag lets the calling run_in_turn loop go on with the next waiting call.
        lane_busy_ = false;
        answer(*shared->sink, *shared->spec,
               make_error("command `" + std::string(shared->spec->name) + "` failed: " + e.what()));
    }
}

// e.g. "world" gives "Hello, world! You've been greeted from the backend!".
Reply greet(const std::string& name) {
    return nlohmann::ordered_json("Hello, " + name + "! You've been greeted from the backend!");
}

Reply set_polling_status(bool is_active) {
    set_polling_active(is_active);
    // Resolves with null once the new state is set.
    return nlohmann::ordered_json(nullptr);
}

// Resolves with the current state as a JSON boolean.
Reply get_polling_status() { return nlohmann::ordered_json(polling_active()); }

}  // namespace mirevale::shell
