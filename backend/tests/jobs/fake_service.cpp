/*
 * Serves canned HTTP answers from a loopback server for the job poller's tests and records every
 * request it sees. It also supplies a scripted print engine, a temporary config home and a log
 * reader. Each route handler first records the request, then copies its route's answer under
 * mutex_ and builds the response outside the lock, so setters may run while requests are in
 * flight. hold_queue() and release() share released_ and released_cv_ with the answer delays:
 * release() wakes every held pull and every pending delay. FakeEngine's lambdas capture this, so
 * an engine built from them must not outlive its FakeEngine.
 */
#include "fake_service.h"

#include <cstdlib>
#include <thread>

#include "config/log.h"

namespace mirevale::testing {

FakeService::FakeService() {
    auto& s = server_.server();
    s.Get("/api/print-jobs/pull-multiple", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        Answer a;
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            // The answer and the hold flag are read together when the pull arrives, so a held pull
            // answers with the queue as it was then, not as a later set_queue left it. pulls_ is
            // counted before the wait, which is why pulls() includes pulls still held.
            ++pulls_;
            a = queue_;
            hold = holding_;
        }
        if (hold) {
            std::unique_lock lock(mutex_);
            // The wait ends at release() or after 20 seconds, whichever comes first; the predicate
            // also covers a release that happened between the two locks.
            released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        }
        answer(a, res);
    });
    // Every PATCH under /api/print-jobs/ gets the same reports_ answer, whatever id the path
    // carries.
    s.Patch(R"(/api/print-jobs/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        Answer a;
        {
            std::lock_guard lock(mutex_);
            a = reports_;
        }
        answer(a, res);
    });
    s.Get("/api/printer-details", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        Answer a;
        {
            std::lock_guard lock(mutex_);
            a = printers_;
        }
        answer(a, res);
    });
    // The root route always answers a fixed 200 "ok" that no setter changes.
    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = 200;
        res.set_content("ok", "text/plain");
    });
    s.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // The status is whatever the path names, e.g. /status/503 answers 503 with an empty body.
        res.status = std::stoi(req.matches[1]);
        res.set_content("", "text/plain");
    });
    // The pattern takes a single path segment, so a name containing '/' never reaches this
    // handler.
    s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::filesystem::path folder;
        {
            std::lock_guard lock(mutex_);
            folder = files_;
        }
        const std::filesystem::path file = folder / std::string(req.matches[1]);
        // Before serve_files() the folder is empty and every name answers 404, as does a name that
        // is missing or is a directory.
        if (folder.empty() || !std::filesystem::is_regular_file(file)) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content(read_file(file), "application/octet-stream");
    });
    // PATCH reports get 200 with "{}" unless a test calls set_reports; queue_ and printers_ start
    // as 200 with an empty JSON-typed body.
    reports_.body = "{}";
    server_.start();
}

FakeService::~FakeService() {
    // release() comes first so held pulls and delayed answers return instead of keeping the
    // shutdown waiting for their full bound.
    release();
    server_.stop();
}

void FakeService::set_queue(Answer a) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(a);
}
void FakeService::set_reports(Answer a) {
    std::lock_guard lock(mutex_);
    reports_ = std::move(a);
}
void FakeService::set_printers(Answer a) {
    std::lock_guard lock(mutex_);
    printers_ = std::move(a);
}
void FakeService::hold_queue() {
    std::lock_guard lock(mutex_);
    // Clearing released_ re-arms both the hold and wait_delay. After release() it stays true, so
    // delays return at once until the next hold_queue().
    holding_ = true;
    released_ = false;
}
void FakeService::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        holding_ = false;
    }
    released_cv_.notify_all();
}
void FakeService::serve_files(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    files_ = std::move(folder);
}
int FakeService::pulls() const {
    std::lock_guard lock(mutex_);
    return pulls_;
}

// Returns a copy, so a test can read it while handlers keep appending.
std::vector<Recorded> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Recorded> FakeService::reports() const {
    // Filters a snapshot of requests(), keeping arrival order; the method is compared exactly as
    // recorded.
    std::vector<Recorded> out;
    for (const Recorded& r : requests()) {
        if (r.method == "PATCH") out.push_back(r);
    }
    return out;
}

void FakeService::wait_delay(std::chrono::milliseconds delay) {
    // A zero delay returns without taking the lock.
    if (delay.count() == 0) return;
    // Released at teardown, so that a "silent" answer never holds up the test's end.
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, delay, [this] { return released_; });
}

void FakeService::answer(const Answer& a, httplib::Response& res) {
    wait_delay(a.delay);
    res.status = a.status;
    // With a stall the status and headers go out, then the provider waits and returns false, which
    // makes cpp-httplib abandon the body. The declared length is body.size() + 1, at least one
    // byte, so the client waits for content that never arrives.
    if (a.body_stall.count() > 0) {
        // The stall is copied into the lambda because the provider runs after this call returns,
        // when a may no longer exist.
        const auto stall = a.body_stall;
        res.set_content_provider(a.body.size() + 1, a.content_type.c_str(),
                                 [this, stall](std::size_t, std::size_t, httplib::DataSink&) {
                                     wait_delay(stall);
                                     return false;
                                 });
        return;
    }
    // A 204 goes out with no body even when a.body is set.
    if (a.status != 204) res.set_content(a.body, a.content_type.c_str());
}

void FakeService::record(const httplib::Request& req) {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
    // key stays empty when the header is absent, so a test can tell a missing header from an empty
    // one.
    if (req.has_header("X-MIREVALE-KEY")) r.key = req.get_header_value("X-MIREVALE-KEY");
    // The lock is held only for the append, after the request has been copied.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
}

jobs::PrintEngine FakeEngine::engine() {
    jobs::PrintEngine e;
    // Every check is logged before its verdict. "Broken", or a printer marked "lost", fails the
    // check; a printer marked "gone" and "Ghost" are unavailable; any other printer is available.
    e.check_availability = [this](const std::string& printer) -> Result<bool> {
        std::string gone;
        {
            std::lock_guard lock(mutex_);
            checks_.push_back(printer);
            if (auto it = gone_.find(printer); it != gone_.end()) gone = it->second;
        }
        if (printer == "Broken" || gone == "lost") return Error{kBrokenCheckText};
        if (gone == "gone") return false;
        return printer != "Ghost";
    };
    e.run_print_step = [this](jobs::PayloadKind kind, const std::string& payload, const std::string& printer,
                              std::chrono::milliseconds, const printing::StepJournalHooks& hooks) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(Step{std::string(jobs::payload_kind_text(kind)), payload, printer});
        }
        // The sleep runs outside the lock, so checks and getters on other threads are not held up
        // by step_time.
        if (step_time.count() > 0) std::this_thread::sleep_for(step_time);
        // Only the exact payload "timeout" times out, and it is tested before the prefixes.
        if (payload == "timeout") return jobs::StepOutcome::timed_out();
        if (payload.starts_with("unsettled:")) {
            if (on_unsettled) on_unsettled(hooks);
            // substr(10) drops "unsettled:", so "unsettled:lp hung" yields "lp hung";
            // on_unsettled, when set, runs first with the step's hooks.
            return jobs::StepOutcome::unsettled(payload.substr(10));
        }
        if (payload.starts_with("gone:") || payload.starts_with("lost:")) {
            std::lock_guard lock(mutex_);
            // substr(0, 4) stores "gone" or "lost" for this printer, which changes its later
            // availability checks, e.g. "gone:paper out" on Kitchen makes the next check of
            // Kitchen return false.
            gone_[printer] = payload.substr(0, 4);
        }
        if (payload.starts_with("fail:") || payload.starts_with("gone:") || payload.starts_with("lost:")) {
            // Each of the three prefixes is five characters long, so substr(5) leaves the failure
            // text: "fail:jam" fails with "jam".
            return jobs::StepOutcome::failed(payload.substr(5));
        }
        return jobs::StepOutcome::printed();
    };
    e.open_drawer = [this](const std::string& printer, bool pin) -> Status {
        {
            std::lock_guard lock(mutex_);
            // The drawer call is recorded even when it then fails with drawer_error.
            drawers_.push_back(Drawer{printer, pin});
        }
        if (drawer_error) return Error{*drawer_error};
        return ok_status();
    };
    e.list_printers = [this]() -> Result<std::vector<std::string>> {
        // local_printers starts as an empty list, so the call succeeds with no printers until a
        // test sets it to nullopt.
        if (!local_printers) return Error{"lpstat: not found"};
        return *local_printers;
    };
    e.spooler_jobs = [this](bool finished_too) -> Result<std::vector<printing::SpoolerJob>> {
        std::lock_guard lock(mutex_);
        // The counter rises even when the spooler cannot be asked.
        ++spooler_asked_;
        if (!spooler) return Error{"ipptool: not found"};
        std::vector<printing::SpoolerJob> jobs = *spooler;
        // Without finished_too only held, pending and processing jobs remain; completed, canceled
        // and any other state are dropped.
        if (!finished_too) {
            std::erase_if(jobs, [](const printing::SpoolerJob& job) {
                return job.state != printing::SpoolerJob::State::held &&
                       job.state != printing::SpoolerJob::State::pending &&
                       job.state != printing::SpoolerJob::State::processing;
            });
        }
        return jobs;
    };
    e.spooler_job_record = [this](long number) -> Result<std::optional<printing::SpoolerJob>> {
        std::lock_guard lock(mutex_);
        // An unset spooler makes the lookup fail even when records holds the number.
        if (!spooler) return Error{"ipptool: not found"};
        // records wins over the list for the same number; a number in neither gives an empty
        // optional, not an error.
        if (auto it = records.find(number); it != records.end()) return std::optional(it->second);
        for (const printing::SpoolerJob& job : *spooler) {
            if (job.number == number) return std::optional(job);
        }
        return std::optional<printing::SpoolerJob>();
    };
    e.release_job = [this](const std::string& id) -> Status {
        std::lock_guard lock(mutex_);
        // Actions are logged as text and succeed without changing the spooler list.
        spooler_actions_.push_back("release " + id);
        return ok_status();
    };
    e.cancel_job = [this](const std::string& id) -> Status {
        std::lock_guard lock(mutex_);
        spooler_actions_.push_back("cancel " + id);
        return ok_status();
    };
    return e;
}

std::vector<FakeEngine::Step> FakeEngine::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}
std::vector<FakeEngine::Drawer> FakeEngine::drawers() const {
    std::lock_guard lock(mutex_);
    return drawers_;
}
std::vector<std::string> FakeEngine::spooler_actions() const {
    std::lock_guard lock(mutex_);
    return spooler_actions_;
}
int FakeEngine::spooler_asked() const {
    std::lock_guard lock(mutex_);
    return spooler_asked_;
}
std::vector<std::string> FakeEngine::availability_checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

ConfigHome::ConfigHome() {
    // getenv gives null when the variable is unset, leaving saved_ empty, so the destructor unsets
    // it instead of writing back a value; a variable set to empty is restored as empty.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
}

ConfigHome::~ConfigHome() {
    if (saved_) {
        ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

void ConfigHome::write_config(const std::string& text) {
    // The config folder under the temporary root does not exist yet, so it is created before the
    // write.
    std::filesystem::create_directories(config_dir());
    write_file(config_dir() / "config.json", text);
}

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& line : get_latest_logs()) {
        // Everything up to and including the first "] " is cut, e.g. "[t] Polling" becomes
        // "Polling"; a line without it is kept whole.
        std::size_t end = line.find("] ");
        out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
}

}  // namespace mirevale::testing
