// The hosted service as the jobs tests need it: a loopback server (cpp-httplib)
// whose answers each test sets, recording every request it receives; and a
// stand-in printing engine for the outcomes a real printer cannot produce on cue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/test_server.h"
#include "jobs/engine.h"

namespace mirevale::testing {

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    // When set, the head goes out at once and the body never comes (bounded by
    // this time or the teardown).
    std::chrono::milliseconds body_stall{0};
};

struct Recorded {
    std::string method;
    std::string target;  // as sent, before any decoding
    std::string body;
    std::string content_type;
    std::optional<std::string> key;
};

class FakeService {
public:
    FakeService();
    ~FakeService();

    std::string base_url() const { return server_.base_url(); }

    void set_queue(Answer answer);
    void set_reports(Answer answer);
    void set_printers(Answer answer);
    // Makes the next pulls wait until release() (bounded by the teardown).
    void hold_queue();
    void release();
    // Serves the folder's files under /files/<name>; any other name answers 404.
    void serve_files(std::filesystem::path folder);
    // Number of pulls that have arrived (also those still held).
    int pulls() const;

    std::vector<Recorded> requests() const;
    std::vector<Recorded> reports() const;  // the PATCH requests only

private:
    void answer(const Answer& a, httplib::Response& res);
    void record(const httplib::Request& req);
    void wait_delay(std::chrono::milliseconds delay);

    TestServer server_;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    bool holding_ = false;
    int pulls_ = 0;
    std::filesystem::path files_;
    Answer queue_;
    Answer reports_;
    Answer printers_;
    std::vector<Recorded> requests_;
};

// A printing engine whose outcomes follow the payload text:
//   "fail:<text>" fails with <text>, "timeout" times out, "unsettled:<text>"
//   leaves the outcome unknown (after calling on_unsettled), anything else prints;
//   "gone:<text>" fails with <text> and the printer is not available from then
//   on, "lost:<text>" likewise but its check cannot run any more.
// Printer "Ghost" is not available; printer "Broken" makes the check fail with
// kBrokenCheckText. The drawer fails with drawer_error when that is set.
class FakeEngine {
public:
    static constexpr const char* kBrokenCheckText = "lpstat: cannot be started";

    struct Step {
        std::string kind;
        std::string payload;
        std::string printer;
    };
    struct Drawer {
        std::string printer;
        bool pin;
    };

    jobs::PrintEngine engine();

    std::optional<std::string> drawer_error;
    std::optional<std::vector<std::string>> local_printers = std::vector<std::string>{};
    std::chrono::milliseconds step_time{0};
    // What the spooler lists; none: it cannot be asked.
    std::optional<std::vector<printing::SpoolerJob>> spooler;
    // The spooler's own record of a job, where its list leaves the title out;
    // a job not here is read from the list.
    std::map<long, printing::SpoolerJob> records;
    std::function<void(const printing::StepJournalHooks&)> on_unsettled;

    std::vector<std::string> spooler_actions() const;  // "release ID", "cancel ID"
    int spooler_asked() const;

    std::vector<Step> steps() const;
    std::vector<Drawer> drawers() const;
    std::vector<std::string> availability_checks() const;

private:
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<Drawer> drawers_;
    std::vector<std::string> checks_;
    std::map<std::string, std::string> gone_;  // printer → "gone" or "lost"
    std::vector<std::string> spooler_actions_;
    int spooler_asked_ = 0;
};

// Points XDG_CONFIG_HOME at a fresh folder for the test's lifetime, so that the
// poll reads (and get_config_path creates) nothing outside it.
class ConfigHome {
public:
    ConfigHome();
    ~ConfigHome();
    std::filesystem::path config_dir() const { return dir_.path() / "mirevale-printer"; }
    void write_config(const std::string& text);

private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

// The log lines without their "[time] " prefix.
std::vector<std::string> log_messages();

}  // namespace mirevale::testing
