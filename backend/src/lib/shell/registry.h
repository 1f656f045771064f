// The command registry: the one handler for every command the page sends. It
// maps an exact name to its body, reads the named arguments out of the call's
// JSON object by the kinds below, runs the body on the main thread
// (synchronous commands) or on the worker pool (asynchronous ones), and answers
// the call exactly once. No exception crosses into the page: whatever a body
// or the decoding throws becomes a rejection.
//
// Nothing here needs a window: the answer goes to a sink, and where tasks run
// is given by an Executor, so tests drive the registry with fakes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/result.h"

namespace mirevale::shell {

enum class Runs { MainThread, Worker };

enum class ArgKind {
    Text,          // a JSON string; null is not text
    Flag,          // true or false; the string "true" is not a flag
    OptionalText,  // a JSON string, or absent / null meaning "not given"
    OptionalFlag,  // true or false, or absent / null meaning false
    AnyJson,       // any value, null included; only an absent key is refused
    Array,         // a JSON array
    ConfigRecord,  // the configuration record, read by config_from_json_value
    AppHandle,     // supplied by the program; nothing is read from the arguments
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;  // in the order in which they are read
    // A main-thread command whose body runs an outside tool or waits on an
    // outside service (the Secret Service can take seconds when it is locked
    // or gone, or hold the call while its unlock prompt is up): the main thread
    // hands it to the ordered lane instead of running it, so it never freezes
    // the window, and answers it in its turn among the other main-thread
    // commands.
    bool may_block = false;
};

// The 36 commands. Fixed for the life of the program.
const std::vector<CommandSpec>& command_table();
// Exact match: same bytes, same length, case-sensitive, nothing trimmed.
const CommandSpec* find_command(std::string_view name);

// The decoded arguments of one call, by position in the command's spec.
class Args {
public:
    using Value = std::variant<std::monostate, std::string, bool, std::optional<std::string>, nlohmann::json, Config>;

    explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    // The text moved out, for a body that keeps it (a Base64 image): held once.
    std::string take_text(std::size_t i) { return std::move(std::get<std::string>(values_.at(i))); }
    bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    const std::optional<std::string>& optional_text(std::size_t i) const {
        return std::get<std::optional<std::string>>(values_.at(i));
    }
    const nlohmann::json& json(std::size_t i) const { return std::get<nlohmann::json>(values_.at(i)); }
    const Config& config(std::size_t i) const { return std::get<Config>(values_.at(i)); }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<Value> values_;
};

// Reads the arguments of one call; the error names the command and the key,
// e.g. "invalid args `isActive` for command `set_polling_status`: invalid type:
// string \"true\", expected a boolean". A call whose arguments are not an
// object has none of its keys.
Result<Args> decode_args(const CommandSpec& spec, const nlohmann::json& args);

// The JSON value described the way the rejection texts do: `string "true"`,
// `integer `5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const nlohmann::json& value);

// A body resolves with a JSON value (dynamic objects keep their keys in byte
// order; fixed records such as Config keep theirs) or rejects with a text.
using Reply = Result<nlohmann::ordered_json>;
using Body = std::function<Reply(const Args&)>;
using Bodies = std::unordered_map<std::string, Body>;
// An asynchronous body that hands its work on and returns at once; whoever
// finishes the work calls the continuation, once, from any thread.
using Continuation = std::function<void(Reply)>;
// The arguments are the body's to move from.
using DeferredBody = std::function<void(Args&, Continuation)>;
using DeferredBodies = std::unordered_map<std::string, DeferredBody>;

// Where the page's call is answered. The registry calls exactly one of the two,
// exactly once, on the main thread.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void resolve(const std::string& payload_json) = 0;
    virtual void reject(const std::string& error) = 0;
};

// Where tasks run: run_async hands a task to the worker pool; to_main posts a
// task to the main thread's event loop; run_ordered runs the body of a
// main-thread command that runs a tool, on a thread of its own (the registry
// hands it one task at a time). Without run_ordered such bodies run on the
// main thread like the others.
struct Executor {
    std::function<void(std::function<void()>)> run_async;
    std::function<void(std::function<void()>)> to_main;
    std::function<void(std::function<void()>)> run_ordered;
};

class CommandRegistry {
public:
    // An asynchronous command found in `deferred` runs that body instead of
    // its entry in `bodies`.
    CommandRegistry(Bodies bodies, Executor executor, DeferredBodies deferred = {});

    // True when the name is a command (the call will be answered through
    // `sink`); false when it is not, without touching the arguments or the sink.
    // Called on the main thread only. The arguments are taken: a large text
    // (a Base64 image) moves along instead of being copied.
    bool handle(std::string_view name, nlohmann::json args, std::shared_ptr<AnswerSink> sink);

private:
    // A main-thread call waiting for its turn.
    struct Pending {
        const CommandSpec* spec;
        const Body* body;
        nlohmann::json args;
        std::shared_ptr<AnswerSink> sink;
    };

    void run_async(const CommandSpec& spec, nlohmann::json args, std::shared_ptr<AnswerSink> sink);
    // Main-thread commands run and are answered in the order of their calls.
    // While one of them runs its tool on the ordered lane, later ones wait here.
    void run_in_turn();
    void start_on_lane(Pending call);

    Bodies bodies_;
    Executor executor_;
    DeferredBodies deferred_;
    std::deque<Pending> waiting_;  // main thread only, like lane_busy_
    bool lane_busy_ = false;
};

// Decodes and runs one body, turning any exception into a rejection.
Reply run_command(const CommandSpec& spec, const Body* body, const nlohmann::json& args);

// The three bodies the registry holds itself (main thread).
Reply greet(const std::string& name);
Reply set_polling_status(bool is_active);
Reply get_polling_status();

}  // namespace mirevale::shell
