/*
 * Checks CommandRegistry against the command table: each command's thread, its required keys in
 * order, how each argument kind is decoded, how errors are worded, and that every call is answered
 * exactly once. FakeSink counts answers, and FakeLoop queues worker and main-thread tasks so a
 * test can run them in steps. echo_bodies gives every command a body that returns its decoded
 * arguments as a JSON array. Further tests cover body failures, the hand-off of asynchronous and
 * blocking commands, deferred bodies, the polling flag and the two Chromium switch helpers.
 */
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/registry.h"
#include "shell/run.h"
#include "shell/tray.h"

namespace {

using namespace mirevale::shell;
using nlohmann::json;

// Records every answer; counts them so a double answer shows.
struct FakeSink : AnswerSink {
    // Each resolve or reject adds one, so a count above 1 means a command answered twice.
    int answers = 0;
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
    void resolve(const std::string& payload) override {
        ++answers;
        resolved = payload;
    }
    void reject(const std::string& error) override {
        ++answers;
        rejected = error;
    }
};

// Queues worker tasks and main-thread posts so a test can run them step by step.
struct FakeLoop {
    std::deque<std::function<void()>> worker;
    std::deque<std::function<void()>> main;
    // The two halves capture this, so the FakeLoop must outlive any registry built from its
    // executor; each test declares the loop first for that reason.
    Executor executor() {
        return {[this](std::function<void()> t) { worker.push_back(std::move(t)); },
                [this](std::function<void()> t) { main.push_back(std::move(t)); }};
    }
    // Runs all worker tasks, then all main tasks, and repeats until both queues are empty. A
    // worker task posts its answer to the main queue, and either kind may queue more work.
    void drain() {
        while (!worker.empty() || !main.empty()) {
            while (!worker.empty()) {
                auto t = std::move(worker.front());
                worker.pop_front();
                t();
            }
            while (!main.empty()) {
                auto t = std::move(main.front());
                main.pop_front();
                t();
            }
        }
    }
};

// Bodies that echo their decoded arguments as JSON.
Bodies echo_bodies() {
    Bodies bodies;
    for (const auto& spec : command_table()) {
        // spec refers to an entry of command_table(), which the body reads on each call to know
        // how many arguments there are and which kind each has.
        bodies[std::string(spec.name)] = [&spec](const Args& a) -> Reply {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (std::size_t i = 0; i < spec.args.size(); ++i) {
                switch (spec.args[i].kind) {
                    case ArgKind::Text: out.push_back(a.text(i)); break;
                    case ArgKind::Flag:
                    case ArgKind::OptionalFlag: out.push_back(a.flag(i)); break;
                    case ArgKind::OptionalText:
                        // An absent or null optional text becomes JSON null, so the echo tells
                        // absence apart from an empty string.
                        out.push_back(a.optional_text(i) ? nlohmann::ordered_json(*a.optional_text(i)) : nullptr);
                        break;
                    case ArgKind::AnyJson:
                    case ArgKind::Array: out.push_back(nlohmann::ordered_json(a.json(i))); break;
                    // A config argument echoes only its domainUrl, enough to show that the record
                    // was read.
                    case ArgKind::ConfigRecord: out.push_back(a.config(i).domainUrl); break;
                    // The application handle takes nothing from the page, so a fixed string fills
                    // its slot in the echo.
                    case ArgKind::AppHandle: out.push_back("app"); break;
                }
            }
            return out;
        };
    }
    return bodies;
}

struct Expected {
    std::string name;
    Runs runs;
    std::vector<std::string> keys;  // the keys read from the arguments, in order
};

TEST(Registry, TableHoldsEveryCommandWithItsThreadAndArguments) {
    const Runs M = Runs::MainThread, W = Runs::Worker;
    const std::vector<Expected> expected = {
        {"greet", M, {"name"}},
        {"get_config", M, {"configPath"}},
        {"save_config", M, {"configPath", "config"}},  // noPrompt is optional
        {"wait_for_saved_key", W, {}},
        {"get_config_path_command", M, {}},
        {"get_environment_domain_url", M, {}},
        {"list_printers", M, {}},
        {"check_printer_availability", M, {"printerName"}},
        {"check_printer_sharing", M, {"printerName"}},
        {"get_printer_troubleshooting_info", M, {"printerName"}},
        {"save_printer_mappings", M, {"configPath", "printerMappings"}},
        {"get_latest_logs", M, {}},
        {"get_app_version", M, {}},
        {"set_polling_status", M, {"isActive"}},
        {"get_polling_status", M, {}},
        {"update_tray_status", M, {}},
        {"open_downloads_folder", M, {}},
        {"test_connection", W, {"domainUrl", "key", "configPath"}},
        {"fetch_printers", W, {"domainUrl", "key"}},
        {"poll_print_jobs", W, {"domainUrl", "key"}},
        {"test_print", W, {"printerName"}},
        {"print_image_to_thermal", W, {"printerName", "pngBase64"}},
        {"print_image_to_thermal_printer", W, {"printerName", "base64Image"}},
        {"print_image_to_80mm_fast_printer", W, {"printerName", "base64Image"}},
        {"print_image_from_url", W, {"printerName", "imageUrl"}},
        {"cut_paper", W, {"printerName", "pinValue"}},
        {"open_drawer", W, {"printerName", "pinValue"}},
        {"test_batched_print", W, {"printerName", "jobs"}},
        {"clear_printer_jobs", W, {"printerName"}},
        {"show_from_tray", W, {}},
        {"force_refresh_dock_icon", W, {}},
        {"minimize_to_tray", W, {}},
        {"enable_autostart", W, {}},
        {"disable_autostart", W, {}},
        {"is_autostart_enabled", W, {}},
        {"check_for_updates", W, {"username"}},  // baseUrl is optional
        {"download_update", W, {"downloadUrl", "filename"}},
    };
    // The table must hold exactly as many commands as are listed, so a command added or dropped
    // fails here before the per-name checks.
    ASSERT_EQ(command_table().size(), expected.size());
    int main_count = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const CommandSpec* spec = find_command(e.name);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->runs, e.runs);
        // The bool adds as 0 or 1; the total is checked against the 16 main-thread commands at the
        // end.
        main_count += e.runs == M;

        // With no arguments, the first required key is the one named; with each
        // required key supplied in turn, the next one is.
        FakeLoop loop;
        // Each command gets a fresh loop and registry, so no queued task from one command reaches
        // another.
        CommandRegistry registry(echo_bodies(), loop.executor());
        json args = json::object();
        for (const auto& key : e.keys) {
            auto sink = std::make_shared<FakeSink>();
            // A call with a required key missing is still handled and answered with a rejection;
            // for worker commands that answer only arrives after drain runs the task.
            ASSERT_TRUE(registry.handle(e.name, args, sink));
            loop.drain();
            ASSERT_TRUE(sink->rejected.has_value());
            EXPECT_EQ(*sink->rejected, "invalid args `" + key + "` for command `" + e.name + "`: command " + e.name +
                                           " missing required key " + key);
            // args.size() is the number of keys supplied so far, so it indexes the spec entry of
            // the key just named. That entry's kind picks a value that decodes: true for a flag,
            // [] for an array, null for any JSON, a record with domainUrl and key for a config,
            // and text otherwise. For save_config, "text" goes to configPath and then the record
            // goes to config.
            const auto& kind = spec->args[args.size()].kind;
            args[key] = kind == ArgKind::Flag ? json(true)
                        : kind == ArgKind::Array ? json::array()
                        : kind == ArgKind::AnyJson ? json(nullptr)
                        : kind == ArgKind::ConfigRecord ? json{{"domainUrl", "https://x.example"}, {"key", "k"}}
                                                        : json("text");
        }
        auto sink = std::make_shared<FakeSink>();
        ASSERT_TRUE(registry.handle(e.name, args, sink));
        if (e.runs == W) {
            EXPECT_EQ(sink->answers, 0) << "an asynchronous command answers from its task";
        }
        loop.drain();
        EXPECT_EQ(sink->answers, 1);
        // Once every required key is present, each echo body resolves; optional keys left out
        // decode to null or false.
        EXPECT_TRUE(sink->resolved.has_value()) << sink->rejected.value_or("");
    }
    EXPECT_EQ(main_count, 16);
}

TEST(Registry, NearMissNamesAreNotHandled) {
    FakeLoop loop;
    CommandRegistry registry(echo_bodies(), loop.executor());
    // These are case variants, names with leading or trailing whitespace, hyphenated or
    // camel-cased spellings, a prefix of a real name, a name one letter short or long, the empty
    // string and a bridge plugin name. handle returns false for each, and no sink is ever
    // answered.
    for (const char* name : {"Greet", "GREET", "greet ", " greet", "greet\n", "get_config_path", "get-app-version",
                             "test-connection", "getAppVersion", "", "plugin:event|listen",
                             "poll_print_job", "poll_print_jobss"}) {
        auto sink = std::make_shared<FakeSink>();
        EXPECT_FALSE(registry.handle(name, json::object(), sink)) << '"' << name << '"';
        loop.drain();
        EXPECT_EQ(sink->answers, 0);
    }
    // A name with an embedded NUL is not the command either.
    auto sink = std::make_shared<FakeSink>();
    // The length 6 keeps the trailing NUL inside the view, so the name compared is "greet" plus a
    // NUL, not "greet".
    EXPECT_FALSE(registry.handle(std::string_view("greet\0", 6), json::object(), sink));
}

TEST(Registry, ArgumentKinds) {
    struct Case {
        std::string command;
        json args;
        std::optional<std::string> resolved;  // else rejected with `error`
        std::string error;
    };
    // Errors take the form: invalid args `key` for command `name`: invalid type: <what was found>,
    // expected <type>. Numbers and booleans show their value in backquotes, strings show it in
    // escaped double quotes, and arrays and objects are named only as sequence or map.
    const std::vector<Case> cases = {
        // text
        {"greet", {{"name", "Ana"}}, R"(["Ana"])", ""},
        {"greet", {{"name", ""}}, R"([""])", ""},
        {"greet", {{"name", nullptr}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: null, expected a string"},
        {"greet", {{"name", 5}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
        {"greet", {{"name", 1.5}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: floating point `1.5`, expected a string"},
        {"greet", {{"name", true}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: boolean `true`, expected a string"},
        {"greet", {{"name", json::array({"a"})}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: sequence, expected a string"},
        {"greet", {{"name", {{"a", 1}}}}, std::nullopt,
         "invalid args `name` for command `greet`: invalid type: map, expected a string"},
        // flag
        {"cut_paper", {{"printerName", "POS80"}, {"pinValue", false}}, R"(["POS80",false])", ""},
        {"cut_paper", {{"printerName", "POS80"}, {"pinValue", "true"}}, std::nullopt,
         "invalid args `pinValue` for command `cut_paper`: invalid type: string \"true\", expected a boolean"},
        {"cut_paper", {{"printerName", "POS80"}, {"pinValue", 1}}, std::nullopt,
         "invalid args `pinValue` for command `cut_paper`: invalid type: integer `1`, expected a boolean"},
        {"cut_paper", {{"printerName", "POS80"}, {"pinValue", nullptr}}, std::nullopt,
         "invalid args `pinValue` for command `cut_paper`: invalid type: null, expected a boolean"},
        // the first bad key stops the reading, in table order
        {"cut_paper", {{"pinValue", "x"}, {"printerName", 3}}, std::nullopt,
         "invalid args `printerName` for command `cut_paper`: invalid type: integer `3`, expected a string"},
        // optional text: absent and null are the same
        {"check_for_updates", {{"username", "venue"}}, R"(["venue",null])", ""},
        {"check_for_updates", {{"username", "venue"}, {"baseUrl", nullptr}}, R"(["venue",null])", ""},
        {"check_for_updates", {{"username", "venue"}, {"baseUrl", "http://127.0.0.1:1"}},
         R"(["venue","http://127.0.0.1:1"])", ""},
        {"check_for_updates", {{"username", "venue"}, {"baseUrl", 7}}, std::nullopt,
         "invalid args `baseUrl` for command `check_for_updates`: invalid type: integer `7`, expected a string"},
        // optional flag: absent and null are false
        {"save_config", {{"configPath", "/c"}, {"config", {{"domainUrl", "https://x.example"}, {"key", "k"}}}},
         R"(["/c","https://x.example",false])", ""},
        {"save_config",
         {{"configPath", "/c"}, {"config", {{"domainUrl", "https://x.example"}, {"key", "k"}}}, {"noPrompt", nullptr}},
         R"(["/c","https://x.example",false])", ""},
        {"save_config",
         {{"configPath", "/c"}, {"config", {{"domainUrl", "https://x.example"}, {"key", "k"}}}, {"noPrompt", true}},
         R"(["/c","https://x.example",true])", ""},
        {"save_config",
         {{"configPath", "/c"}, {"config", {{"domainUrl", "https://x.example"}, {"key", "k"}}}, {"noPrompt", "true"}},
         std::nullopt,
         "invalid args `noPrompt` for command `save_config`: invalid type: string \"true\", expected a boolean"},
        // any JSON: null and every value, only absence refused
        {"save_printer_mappings", {{"configPath", "/c"}, {"printerMappings", nullptr}}, R"(["/c",null])", ""},
        {"save_printer_mappings", {{"configPath", "/c"}, {"printerMappings", {{"Kitchen", "POS80"}}}},
         R"(["/c",{"Kitchen":"POS80"}])", ""},
        {"save_printer_mappings", {{"configPath", "/c"}, {"printerMappings", "x"}}, R"(["/c","x"])", ""},
        // array
        {"test_batched_print", {{"printerName", "P"}, {"jobs", json::array()}}, R"(["P",[]])", ""},
        {"test_batched_print", {{"printerName", "P"}, {"jobs", {{"a", 1}}}}, std::nullopt,
         "invalid args `jobs` for command `test_batched_print`: invalid type: map, expected a sequence"},
        {"test_batched_print", {{"printerName", "P"}, {"jobs", nullptr}}, std::nullopt,
         "invalid args `jobs` for command `test_batched_print`: invalid type: null, expected a sequence"},
        // unread members are ignored; strings with quotes are described escaped
        {"greet", {{"name", "x"}, {"extra", 1}}, R"(["x"])", ""},
        {"set_polling_status", {{"isActive", "a\"b"}}, std::nullopt,
         "invalid args `isActive` for command `set_polling_status`: invalid type: string \"a\\\"b\", expected a "
         "boolean"},
        // arguments that are not an object have none of their keys
        {"greet", json::array({"name"}), std::nullopt,
         "invalid args `name` for command `greet`: command greet missing required key name"},
        {"get_latest_logs", nullptr, R"([])", ""},
    };
    // Each case gets its own loop and registry so earlier cases leave no tasks behind; each case
    // must end with exactly one answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        FakeLoop loop;
        CommandRegistry registry(echo_bodies(), loop.executor());
        auto sink = std::make_shared<FakeSink>();
        ASSERT_TRUE(registry.handle(c.command, c.args, sink));
        loop.drain();
        EXPECT_EQ(sink->answers, 1);
        if (c.resolved) {
            EXPECT_EQ(sink->resolved, c.resolved) << sink->rejected.value_or("");
        } else {
            EXPECT_EQ(sink->rejected, c.error);
        }
    }
}

TEST(Registry, ConfigArgumentIsReadByTheConfigReader) {
    FakeLoop loop;
    CommandRegistry registry(echo_bodies(), loop.executor());
    auto good = std::make_shared<FakeSink>();
    // save_config runs on the main thread, so its answer arrives inside handle with no drain.
    ASSERT_TRUE(registry.handle(
        "save_config", {{"configPath", "/c"}, {"config", {{"domainUrl", "https://v.example"}, {"key", "k"}}}}, good));
    EXPECT_EQ(good->resolved, R"(["/c","https://v.example",false])") << good->rejected.value_or("");

    auto bad = std::make_shared<FakeSink>();
    ASSERT_TRUE(registry.handle("save_config", {{"configPath", "/c"}, {"config", "not a record"}}, bad));
    ASSERT_TRUE(bad->rejected.has_value());
    // Only the prefix is fixed; the rest of the message comes from the config reader.
    EXPECT_EQ(bad->rejected->rfind("invalid args `config` for command `save_config`: ", 0), 0u) << *bad->rejected;
}

TEST(Registry, SetPollingStatusRejectsAStringAndKeepsTheFlag) {
    FakeLoop loop;
    Bodies bodies;
    // These bodies call the program's own polling functions, so the flag they set, read back
    // through polling_active(), lives outside the registry.
    bodies["set_polling_status"] = [](const Args& a) { return set_polling_status(a.flag(0)); };
    bodies["get_polling_status"] = [](const Args&) { return get_polling_status(); };
    CommandRegistry registry(bodies, loop.executor());
    // Both commands run on the main thread, so each call is answered within handle and the sink
    // can be checked without draining.
    auto call = [&](const char* name, json args) {
        auto sink = std::make_shared<FakeSink>();
        EXPECT_TRUE(registry.handle(name, args, sink));
        EXPECT_EQ(sink->answers, 1);
        return sink;
    };

    EXPECT_EQ(call("get_polling_status", json::object())->resolved, "false");  // false until the page sets it
    EXPECT_EQ(call("set_polling_status", {{"isActive", true}, {"extra", "ignored"}})->resolved, "null");
    EXPECT_TRUE(polling_active());

    // A rejected call never reaches the body, so the flag set true above stays true; a call with
    // isActive absent is refused the same way.
    auto rejected = call("set_polling_status", {{"isActive", "false"}});
    EXPECT_EQ(rejected->rejected, "invalid args `isActive` for command `set_polling_status`: invalid type: string "
                                  "\"false\", expected a boolean");
    EXPECT_TRUE(polling_active());
    EXPECT_TRUE(call("set_polling_status", json::object())->rejected.has_value());
    EXPECT_TRUE(polling_active());
    EXPECT_EQ(call("get_polling_status", json::object())->resolved, "true");

    EXPECT_EQ(call("set_polling_status", {{"isActive", false}})->resolved, "null");
    auto sink = std::make_shared<FakeSink>();
    // The same check with the flag off: the string "true" is refused and the flag stays false.
    registry.handle("set_polling_status", {{"isActive", "true"}}, sink);
    EXPECT_EQ(sink->rejected, "invalid args `isActive` for command `set_polling_status`: invalid type: string "
                              "\"true\", expected a boolean");
    EXPECT_FALSE(polling_active());
}

TEST(Registry, GreetAnswersFromTheBackend) {
    auto reply = greet("Ana");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), "Hello, Ana! You've been greeted from the backend!");
}

TEST(Registry, BodyFailuresAndExceptionsBecomeOneRejection) {
    FakeLoop loop;
    Bodies bodies;
    // One body for each failure shape: a thrown std::exception, a thrown value that is not an
    // exception, a returned error, and a reply holding a byte that is not valid UTF-8.
    bodies["get_latest_logs"] = [](const Args&) -> Reply { throw std::runtime_error("boom"); };
    bodies["poll_print_jobs"] = [](const Args&) -> Reply { throw 42; };
    bodies["list_printers"] = [](const Args&) -> Reply { return mirevale::make_error("lpstat: not found"); };
    bodies["greet"] = [](const Args&) -> Reply { return nlohmann::ordered_json("bad \xff byte"); };
    CommandRegistry registry(bodies, loop.executor());

    struct Case {
        std::string command;
        json args;
        std::optional<std::string> rejected;
        std::optional<std::string> resolved;
    };
    // A std::exception adds its what() after the failed message, and any other thrown value gives
    // the bare message. A returned error passes through unchanged, and the invalid byte comes back
    // as the Unicode replacement character. A command with no body, on either thread, is answered
    // as not yet available.
    const std::vector<Case> cases = {
        {"get_latest_logs", json::object(), "command `get_latest_logs` failed: boom", std::nullopt},
        {"poll_print_jobs", {{"domainUrl", "d"}, {"key", "k"}}, "command `poll_print_jobs` failed", std::nullopt},
        {"list_printers", json::object(), "lpstat: not found", std::nullopt},  // passed on unchanged
        {"greet", {{"name", "x"}}, std::nullopt, "\"bad \xEF\xBF\xBD byte\""},
        {"get_config", {{"configPath", "/c"}}, "command `get_config` not yet available", std::nullopt},  // no body
        {"fetch_printers", {{"domainUrl", "d"}, {"key", "k"}}, "command `fetch_printers` not yet available",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto sink = std::make_shared<FakeSink>();
        ASSERT_TRUE(registry.handle(c.command, c.args, sink));
        loop.drain();
        EXPECT_EQ(sink->answers, 1);
        EXPECT_EQ(sink->rejected, c.rejected);
        EXPECT_EQ(sink->resolved, c.resolved);
    }
}

TEST(Registry, AsynchronousCommandsRunOnTheWorkerAndAnswerOnTheMainThread) {
    FakeLoop loop;
    std::vector<std::string> order;
    Bodies bodies;
    bodies["test_print"] = [&order](const Args& a) -> Reply {
        order.push_back("body " + a.text(0));
        return nlohmann::ordered_json{{"success", true}};
    };
    CommandRegistry registry(bodies, loop.executor());
    auto first = std::make_shared<FakeSink>();
    auto second = std::make_shared<FakeSink>();
    ASSERT_TRUE(registry.handle("test_print", {{"printerName", "A"}}, first));
    // The bad argument is not checked in handle: the worker task decodes it, so this rejection
    // also reaches the sink through the main queue.
    ASSERT_TRUE(registry.handle("test_print", {{"printerName", 5}}, second));  // decoded inside the task
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(loop.worker.size(), 2u);
    EXPECT_EQ(first->answers + second->answers, 0);

    // The tasks run; their answers wait for the main thread.
    while (!loop.worker.empty()) {
        auto t = std::move(loop.worker.front());
        loop.worker.pop_front();
        t();
    }
    EXPECT_EQ(order, std::vector<std::string>{"body A"});
    EXPECT_EQ(first->answers + second->answers, 0);
    loop.drain();
    EXPECT_EQ(first->resolved, R"({"success":true})");
    EXPECT_EQ(second->rejected,
              "invalid args `printerName` for command `test_print`: invalid type: integer `5`, expected a string");
}

TEST(Registry, AFailingExecutorStillAnswersOnce) {
    // The worker half throws whenever it is given a task; the main half runs tasks inline.
    Executor broken{[](std::function<void()>) { throw std::runtime_error("pool stopped"); },
                    [](std::function<void()> t) { t(); }};
    CommandRegistry registry(echo_bodies(), broken);
    auto sink = std::make_shared<FakeSink>();
    ASSERT_TRUE(registry.handle("test_print", {{"printerName", "A"}}, sink));
    // The throw inside handle becomes exactly one rejection before handle returns, with the thrown
    // text after the failed message.
    EXPECT_EQ(sink->answers, 1);
    EXPECT_EQ(sink->rejected, "command `test_print` failed: pool stopped");
}

TEST(Registry, MainThreadCommandsThatRunToolsLeaveTheMainThreadAndKeepTheirTurn) {
    FakeLoop loop;
    std::deque<std::function<void()>> lane;
    Executor executor = loop.executor();
    // run_ordered receives the main-thread commands that may block; tasks placed there stay in
    // lane until the test runs them.
    executor.run_ordered = [&lane](std::function<void()> t) { lane.push_back(std::move(t)); };
    std::vector<std::string> ran;
    Bodies bodies = echo_bodies();
    for (const char* name : {"list_printers", "check_printer_availability", "get_latest_logs", "greet"}) {
        bodies[name] = [&ran, name](const Args&) -> Reply {
            ran.push_back(name);
            return nlohmann::ordered_json(name);
        };
    }
    CommandRegistry registry(bodies, executor);

    std::vector<std::string> answered;
    struct OrderSink : AnswerSink {
        OrderSink(std::vector<std::string>& a, std::string n) : answered(a), name(std::move(n)) {}
        void resolve(const std::string&) override { answered.push_back(name); }
        void reject(const std::string& e) override { answered.push_back(name + " rejected: " + e); }
        std::vector<std::string>& answered;
        std::string name;
    };
    // greet is first and runs at once. Once list_printers is on the lane, each later main-thread
    // call waits its turn, even get_latest_logs, which is not marked as blocking. test_print is
    // asynchronous and is not held back.
    const std::vector<std::pair<std::string, json>> calls = {
        {"greet", {{"name", "a"}}},
        {"list_printers", json::object()},
        {"get_latest_logs", json::object()},
        {"check_printer_availability", {{"printerName", 7}}},  // rejected in its turn
        {"check_printer_availability", {{"printerName", "POS80"}}},
        {"test_print", {{"printerName", "POS80"}}},  // asynchronous: not held back
    };
    for (const auto& [name, args] : calls) {
        ASSERT_TRUE(registry.handle(name, args, std::make_shared<OrderSink>(answered, name)));
    }
    // greet ran at once; list_printers waits on the lane, and the commands
    // behind it wait for their turn without running.
    loop.drain();
    EXPECT_EQ(ran, std::vector<std::string>{"greet"});
    EXPECT_EQ(answered, (std::vector<std::string>{"greet", "test_print"}));
    ASSERT_EQ(lane.size(), 1u);

    // The tool finishes off the main thread; its answer, and the turn of those
    // behind it, come from the main thread.
    while (!lane.empty() || !loop.main.empty() || !loop.worker.empty()) {
        while (!lane.empty()) {
            auto t = std::move(lane.front());
            lane.pop_front();
            t();
        }
        loop.drain();
    }
    // The invalid check_printer_availability call never ran its body, but its rejection still came
    // in its turn, between get_latest_logs and the valid call.
    EXPECT_EQ(ran, (std::vector<std::string>{"greet", "list_printers", "get_latest_logs", "check_printer_availability"}));
    EXPECT_EQ(answered,
              (std::vector<std::string>{
                  "greet", "test_print", "list_printers", "get_latest_logs",
                  "check_printer_availability rejected: invalid args `printerName` for command "
                  "`check_printer_availability`: invalid type: integer `7`, expected a string",
                  "check_printer_availability"}));
}

TEST(Registry, OnlyTheCommandsThatMayBlockLeaveTheMainThread) {
    std::vector<std::string> off_ui;
    for (const auto& spec : command_table()) {
        // Every may_block command must also be a main-thread command; the list fixes which ones
        // they are, in table order.
        if (spec.may_block) {
            EXPECT_EQ(spec.runs, Runs::MainThread) << spec.name;
            off_ui.emplace_back(spec.name);
        }
    }
    EXPECT_EQ(off_ui, (std::vector<std::string>{"get_config", "save_config", "list_printers",
                                                "check_printer_availability", "check_printer_sharing",
                                                "get_printer_troubleshooting_info", "save_printer_mappings",
                                                "open_downloads_folder"}));
}

TEST(Registry, DeferredBodiesAnswerFromWhereTheWorkEnds) {
    FakeLoop loop;
    Continuation pending;
    DeferredBodies deferred;
    // The deferred body keeps the continuation instead of answering, so the command is answered
    // only when the test calls it later.
    deferred["open_drawer"] = [&pending](const Args& a, Continuation done) {
        EXPECT_EQ(a.text(0), "POS80");
        pending = std::move(done);
    };
    deferred["cut_paper"] = [](const Args&, Continuation) { throw std::runtime_error("pool stopped"); };
    // Deferred bodies are passed as a third table; open_drawer and cut_paper are handled through
    // them here, not through their echo bodies.
    CommandRegistry registry(echo_bodies(), loop.executor(), deferred);
    auto drawer = std::make_shared<FakeSink>();
    auto cut = std::make_shared<FakeSink>();
    auto bad = std::make_shared<FakeSink>();
    ASSERT_TRUE(registry.handle("open_drawer", {{"printerName", "POS80"}, {"pinValue", true}}, drawer));
    ASSERT_TRUE(registry.handle("cut_paper", {{"printerName", "POS80"}, {"pinValue", true}}, cut));
    // A missing pinValue is rejected by argument decoding, as for any other command.
    ASSERT_TRUE(registry.handle("open_drawer", {{"printerName", "POS80"}}, bad));
    loop.drain();
    // The worker task has ended; the drawer's answer waits for its work.
    EXPECT_EQ(drawer->answers, 0);
    ASSERT_TRUE(pending);
    // A throw from a deferred body becomes the same failed rejection as a throw from a plain body.
    EXPECT_EQ(cut->rejected, "command `cut_paper` failed: pool stopped");
    EXPECT_EQ(bad->rejected, "invalid args `pinValue` for command `open_drawer`: command open_drawer missing required key "
                             "pinValue");

    // The continuation posts its answer to the main queue and the second call is dropped, so drain
    // delivers a single answer.
    pending(nlohmann::ordered_json{{"message", "opened"}, {"success", true}});
    pending(nlohmann::ordered_json("a second answer is dropped"));
    EXPECT_EQ(drawer->answers, 0) << "answered on the main thread only";
    loop.drain();
    EXPECT_EQ(drawer->answers, 1);
    EXPECT_EQ(drawer->resolved, R"({"message":"opened","success":true})");
}

TEST(ChromiumFlags, ThrottlingIsTurnedOffAndTheUsersFlagsKept) {
    const std::string ours =
        "--disable-background-timer-throttling --disable-renderer-backgrounding "
        "--disable-backgrounding-occluded-windows";
    struct Case {
        std::string existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ours + " --disable-features=IntensiveWakeUpThrottling"},
        {"--disable-gpu", "--disable-gpu " + ours + " --disable-features=IntensiveWakeUpThrottling"},
        {"  --no-sandbox   --disable-gpu ",
         "--no-sandbox --disable-gpu " + ours + " --disable-features=IntensiveWakeUpThrottling"},
        {"--disable-features=Foo", "--disable-features=Foo,IntensiveWakeUpThrottling " + ours},
        {"--disable-features=IntensiveWakeUpThrottling,Foo", "--disable-features=IntensiveWakeUpThrottling,Foo " + ours},
        {"--disable-renderer-backgrounding",
         "--disable-renderer-backgrounding --disable-background-timer-throttling "
         "--disable-backgrounding-occluded-windows --disable-features=IntensiveWakeUpThrottling"},
    };
    // The three throttling switches follow the user's own switches, and whitespace is collapsed to
    // single spaces. IntensiveWakeUpThrottling is added to an existing --disable-features list, or
    // added as a new switch at the end. It is not added twice when already listed, and a
    // throttling switch the user already gave is not repeated.
    for (const auto& c : cases) EXPECT_EQ(chromium_flags_without_throttling(c.existing), c.expected) << c.existing;
}

TEST(ChromiumFlags, LeanEngineSwitchesYieldToTheUsersOwn) {
    const std::string ours = "--disable-gpu --no-unsandboxed-zygote --js-flags=--lite-mode";
    // Each of the three switches is added only when the user has not given a switch of that full
    // name. So a user --js-flags replaces ours entirely, while --disable-gpu-compositing does not
    // count as --disable-gpu.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ours},
        {"--no-sandbox", "--no-sandbox " + ours},
        {"--js-flags=--expose-gc", "--js-flags=--expose-gc --disable-gpu --no-unsandboxed-zygote"},
        {"--disable-gpu --no-unsandboxed-zygote", "--disable-gpu --no-unsandboxed-zygote --js-flags=--lite-mode"},
        // A switch whose name merely starts like ours is another switch.
        {"--disable-gpu-compositing", "--disable-gpu-compositing " + ours},
    };
    for (const auto& [existing, expected] : cases) EXPECT_EQ(with_lean_engine_switches(existing), expected) << existing;
}

}  // namespace
