// The poll and the job journal together, with a stand-in printing engine and
// spooler: entries left open by a copy that is gone are settled with the
// spooler before anything prints, a print whose outcome is unknown is neither
// reported nor printed again until the spooler has said, a journal that
// cannot be written still keeps this run from printing a job twice, and owed
// reports stay within their budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/log.h"
#include "fake_service.h"
#include "jobs/journal.h"
#include "jobs/poll.h"
#include "jobs/settle.h"
#include "support/time.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using printing::SpoolerJob;
using namespace std::chrono_literals;

const char* const kKitchenConfig =
    R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80"}, "openDrawerAfterPrint": false})";
const char* const kJob42 = R"([{"id": 42, "image_path": "Soup", "printer": {"name": "Kitchen"}}])";

// A process that no longer runs.
const ProcessIdentity kGone{999'999'999, "gone"};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A case of its own: a fresh configuration home whose journal holds job 42 as
// claimed by a copy that is gone, and the service and engine it polls with.
struct ClaimLeftOpen {
    ClaimLeftOpen() : written((home.write_config(kKitchenConfig), true)) {}
    ConfigHome home;
    bool written;  // before the journal opens in its folder
    FakeService svc;
    FakeEngine eng;
    jobs::JobJournal owner{(home.config_dir() / std::string(jobs::kJournalFileName)).string(), kGone};
    jobs::ClaimOutcome claimed =
        owner.claim(svc.base_url(), "42", "POS80", 120s, mirevale::unix_seconds_now(), mirevale::unix_seconds_now());
};

class SettleTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_logs_for_testing();
        home.write_config(kKitchenConfig);
    }
    std::string journal_file() const { return (home.config_dir() / std::string(jobs::kJournalFileName)).string(); }
    Result<json> poll() {
        jobs::PollOptions options{engine.engine(), 500ms, 1000ms};
        return jobs::poll_print_jobs(service.base_url(), "venue-key", options);
    }
    // Job 42 as a copy that ended while printing it left it.
    jobs::JournalEntry left_open(const std::string& request_id) {
        jobs::JobJournal journal(journal_file(), kGone);
        jobs::ClaimOutcome claimed =
            journal.claim(service.base_url(), "42", "POS80", 120s, mirevale::unix_seconds_now(), mirevale::unix_seconds_now());
        EXPECT_EQ(claimed.kind, jobs::ClaimOutcome::Kind::claimed);
        if (!request_id.empty()) {
            EXPECT_TRUE(journal.submitted(claimed.entry, request_id));
        }
        return claimed.entry;
    }
    jobs::JournalState state_of_42() {
        std::optional<jobs::JournalEntry> e = jobs::JobJournal(journal_file()).find(service.base_url(), "42");
        EXPECT_TRUE(e);
        return e ? e->state : jobs::JournalState::claimed;
    }

    ConfigHome home;
    FakeService service;
    FakeEngine engine;
};

TEST_F(SettleTest, EntriesLeftOpenAreSettledWithTheSpoolerBeforeAnythingPrints) {
    // Titles as the spooler shows them: kOwn stands for the title naming the
    // entry's claim, kNone for a list that leaves the title out.
    const std::string kOwn = "own";
    const std::string kNone;
    const std::string kOther = "mirevale-job 1234-1-another";
    struct Case {
        std::string name;
        std::string request_id;  // "" : lp ended before it told one; found by title
        SpoolerJob::State state;
        bool listed = true;       // the spooler still knows the job
        bool handed_out = true;   // the service hands job 42 out in this poll (else: 204, no jobs)
        std::vector<std::string> actions;
        jobs::JournalState settled;
        std::size_t printed_now;  // print steps in this poll
        std::string line;         // empty: nothing settled
        int error_status = 0;     // the pull is answered with this error status instead
        bool released = false;    // the entry records that the release was sent
        std::string listed_title = "own";
        std::optional<std::string> record_title;  // the job's own record, when it differs from the list
    };
    const std::vector<Case> cases = {
        {"held, still wanted", "POS80-9", SpoolerJob::State::held, true, true, {"release POS80-9"},
         jobs::JournalState::reported, 0, "held spooler job POS80-9 released; its 'done' report is owed"},
        {"held, found by title", "", SpoolerJob::State::held, true, true, {"release 9"},
         jobs::JournalState::reported, 0, "held spooler job 9 released; its 'done' report is owed"},
        // Its order was handed out once: this held job is its only print.
        {"held, no longer handed out", "POS80-9", SpoolerJob::State::held, true, false, {"release POS80-9"},
         jobs::JournalState::reported, 0, "held spooler job POS80-9 released; its 'done' report is owed"},
        {"held, its release sent before", "POS80-9", SpoolerJob::State::held, true, true, {"release POS80-9"},
         jobs::JournalState::reported, 0, "held spooler job POS80-9 released; its 'done' report is owed", 0, true},
        {"completed", "POS80-9", SpoolerJob::State::completed, true, true, {}, jobs::JournalState::reported, 0,
         "printed as spooler job POS80-9; its 'done' report is owed"},
        {"released, waiting", "POS80-9", SpoolerJob::State::pending, true, true, {}, jobs::JournalState::reported, 0,
         "printed as spooler job POS80-9; its 'done' report is owed"},
        {"cancelled", "POS80-9", SpoolerJob::State::canceled, true, true, {}, jobs::JournalState::reported, 1,
         "spooler job POS80-9 did not print; it may print again"},
        {"never reached the spooler", "", SpoolerJob::State::held, false, true, {}, jobs::JournalState::reported, 1,
         "nothing of it reached the spooler; it may print again"},
        // An error answer says nothing of what the service wants: the held job waits.
        {"held, the pull answered 500", "POS80-9", SpoolerJob::State::held, true, true, {},
         jobs::JournalState::submitted, 0, "", 500},
        // A spooler that keeps no history of finished jobs (or purged it): a
        // job released may have printed; a held job that left unreleased
        // (cancelled, or its hold ran out) did not.
        {"released, no longer listed", "POS80-9", SpoolerJob::State::completed, false, true, {},
         jobs::JournalState::reported, 0,
         "spooler job POS80-9 was released and has left the spooler's list; it counts as printed, its 'done' report "
         "is owed", 0, true},
        {"held, gone unreleased", "POS80-9", SpoolerJob::State::held, false, true, {}, jobs::JournalState::reported, 1,
         "held spooler job POS80-9 left the spooler without an accepted release; it may print again"},
        {"released, then cancelled", "POS80-9", SpoolerJob::State::canceled, true, true, {},
         jobs::JournalState::reported, 1, "spooler job POS80-9 did not print; it may print again", 0, true},
        // CUPS gave the number of a job it lost in a crash to a new one.
        {"its number now another claim's job", "POS80-9", SpoolerJob::State::completed, true, true, {},
         jobs::JournalState::reported, 1,
         "held spooler job POS80-9 left the spooler without an accepted release; it may print again", 0,
         false, kOther},
        {"its number now another claim's, released", "POS80-9", SpoolerJob::State::completed, true, true, {},
         jobs::JournalState::reported, 0,
         "spooler job POS80-9 was released and has left the spooler's list; it counts as printed, its 'done' report "
         "is owed", 0, true, kOther},
        // A finished job is listed without its title: its own record tells.
        {"finished, its record names this claim", "POS80-9", SpoolerJob::State::completed, true, true, {},
         jobs::JournalState::reported, 0, "printed as spooler job POS80-9; its 'done' report is owed", 0, true, kNone,
         kOwn},
        {"finished, its record names another claim", "POS80-9", SpoolerJob::State::completed, true, true, {},
         jobs::JournalState::reported, 1,
         "held spooler job POS80-9 left the spooler without an accepted release; it may print again", 0,
         false, kNone, kOther},
        {"finished, no record of it", "POS80-9", SpoolerJob::State::completed, true, true, {},
         jobs::JournalState::reported, 1,
         "held spooler job POS80-9 left the spooler without an accepted release; it may print again", 0,
         false, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        ClaimLeftOpen open;
        FakeService& svc = open.svc;
        FakeEngine& eng = open.eng;
        jobs::JobJournal& owner = open.owner;
        const jobs::ClaimOutcome& claimed = open.claimed;
        ASSERT_EQ(claimed.kind, jobs::ClaimOutcome::Kind::claimed);
        if (!c.request_id.empty()) {
            ASSERT_TRUE(owner.submitted(claimed.entry, c.request_id));
        }
        if (c.released) {
            ASSERT_TRUE(owner.record_release(claimed.entry, c.request_id));
        }
        const std::string own = jobs::spooler_title(claimed.entry);
        eng.spooler = std::vector<SpoolerJob>{{3, "someone else's", SpoolerJob::State::held}};
        if (c.listed) eng.spooler->push_back({9, c.listed_title == kOwn ? own : c.listed_title, c.state});
        if (c.record_title) eng.records[9] = {9, *c.record_title == kOwn ? own : *c.record_title, c.state};
        svc.set_queue(c.error_status != 0 ? Answer{c.error_status, R"({"error":"database unavailable"})"}
                      : c.handed_out      ? Answer{200, kJob42}
                                          : Answer{204, ""});

        jobs::PollOptions options{eng.engine(), 500ms, 1000ms};
        Result<json> r = jobs::poll_print_jobs(svc.base_url(), "venue-key", options);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(eng.spooler_actions(), c.actions);
        EXPECT_EQ(eng.steps().size(), c.printed_now);
        const std::vector<std::string> logged = log_messages();
        if (c.line.empty()) {
            EXPECT_TRUE(std::none_of(logged.begin(), logged.end(), [](const std::string& m) {
                return m.starts_with("📒 Job 42 settled from the journal");
            }));
        } else {
            EXPECT_TRUE(contains(logged, "📒 Job 42 settled from the journal: " + c.line));
        }
        std::optional<jobs::JournalEntry> after = owner.find(svc.base_url(), "42");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, c.settled);
        // Whatever printed is reported "done" once; nothing is reported "failed".
        const auto reports = svc.reports();
        if (c.settled == jobs::JournalState::reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].body.find("\"status\":\"done\""), std::string::npos);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// A print tool that outlived its killed program may hand in its held job
// after the claim was settled. When that claim was settled as never having
// reached the spooler and its order was not claimed again, the late job is
// the order's only print: released. When the order printed otherwise, was
// reported "failed", or was claimed again since, it is withdrawn. The very
// job a printed claim released, or someone else's, stays.
TEST_F(SettleTest, LateHeldJobsOfSettledClaims) {
    jobs::JobJournal other(journal_file(), kGone);
    const auto now = mirevale::unix_seconds_now();
    auto claim = [&](const std::string& base, const std::string& id) {
        jobs::ClaimOutcome c = other.claim(base, id, "POS80", 120s, now, now);
        EXPECT_EQ(c.kind, jobs::ClaimOutcome::Kind::claimed);
        return c.entry;
    };
    const jobs::JournalEntry done = claim(service.base_url(), "42");
    ASSERT_TRUE(other.printed(done, "2026-01-01T00:00:00+00:00"));
    // Left open under another service address by a copy that is gone: settled
    // all the same, its held job released (nothing else would ever clear it).
    const jobs::JournalEntry open = claim("http://other.invalid", "43");
    const jobs::JournalEntry withdrawn = claim(service.base_url(), "44");
    ASSERT_TRUE(other.withdrawn(withdrawn));
    const jobs::JournalEntry failed = claim(service.base_url(), "45");
    ASSERT_TRUE(other.failed(failed));
    const jobs::JournalEntry released = claim(service.base_url(), "46");
    ASSERT_TRUE(other.record_release(released, "POS80-14"));
    ASSERT_TRUE(other.printed(released, "2026-01-01T00:00:00+00:00"));

    engine.spooler = std::vector<SpoolerJob>{
        {3, "someone else's", SpoolerJob::State::held},
        {9, jobs::spooler_title(done), SpoolerJob::State::held},
        {10, jobs::spooler_title(open), SpoolerJob::State::held},
        {11, "mirevale-job no-such-claim", SpoolerJob::State::held},
        {12, jobs::spooler_title(done), SpoolerJob::State::completed},
        {13, jobs::spooler_title(withdrawn), SpoolerJob::State::held},
        {14, jobs::spooler_title(released), SpoolerJob::State::held},
        {15, jobs::spooler_title(failed), SpoolerJob::State::held},
    };
    service.set_queue({204, ""});
    Result<json> r = poll();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(engine.spooler_actions(),
              (std::vector<std::string>{"release 10", "cancel 9", "cancel 11", "release 13", "cancel 15"}));
    EXPECT_EQ(other.find("http://other.invalid", "43")->state, jobs::JournalState::printed);
    const auto logged = log_messages();
    EXPECT_TRUE(contains(logged, "📒 Held spooler job 9 of an earlier, settled print cancelled"));
    EXPECT_TRUE(contains(logged, "📒 Job 44 settled from the journal: held spooler job 13, handed in after its claim "
                                 "was settled, released; its 'done' report is owed"));
    EXPECT_EQ(other.find(service.base_url(), "44")->state, jobs::JournalState::reported);
    EXPECT_TRUE(engine.steps().empty());
}

// A held job found by its title is released from here: its number is kept
// first. Should "printed" not follow (a release lp ended at its limit after
// taking effect, or a program killed), the spooler lists the finished job
// without its title soon after, or not at all once its history is purged;
// either way it must not pass for a job that never reached the spooler.
// A release whose lp was ended at its limit is never recorded as accepted:
// what the spooler still shows of the job settles it. Its number is recorded
// before the release, so that a finished job, listed without its title, is
// still found by its own record; a job gone without a trace may have printed
// and been purged, or been cleared held, and the order prints again rather
// than be reported "done" unprinted.
TEST_F(SettleTest, AJobReleasedByTitleIsSettledByWhatTheSpoolerStillShowsOfIt) {
    struct Case {
        const char* name;
        std::vector<SpoolerJob> after_release;
        std::string line;
        std::size_t printed_again;
    };
    const std::vector<Case> cases = {
        {"finished, listed without its title", {{9, "", SpoolerJob::State::completed}},
         "printed as spooler job 9; its 'done' report is owed", 0},
        {"finished, no longer listed", {},
         "held spooler job 9 left the spooler without an accepted release; it may print again", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        ClaimLeftOpen open;
        FakeService& svc = open.svc;
        FakeEngine& eng = open.eng;
        jobs::JobJournal& owner = open.owner;
        const jobs::ClaimOutcome& claimed = open.claimed;
        ASSERT_EQ(claimed.kind, jobs::ClaimOutcome::Kind::claimed);
        eng.spooler = std::vector<SpoolerJob>{{9, jobs::spooler_title(claimed.entry), SpoolerJob::State::held}};
        svc.set_queue({200, kJob42});
        jobs::PollOptions options{eng.engine(), 500ms, 1000ms};
        options.engine.release_job = [&](const std::string& id) -> Status {
            // The release took effect, but lp was ended at its limit.
            eng.spooler = c.after_release;
            eng.records.clear();
            if (!c.after_release.empty()) {
                eng.records[9] = {9, jobs::spooler_title(claimed.entry), SpoolerJob::State::completed};
            }
            return Error{"lp release of " + id + " timed out after 1 second"};
        };
        ASSERT_TRUE(jobs::poll_print_jobs(svc.base_url(), "venue-key", options).ok());
        EXPECT_TRUE(eng.steps().empty());
        EXPECT_TRUE(svc.reports().empty());
        std::optional<jobs::JournalEntry> between = owner.find(svc.base_url(), "42");
        ASSERT_TRUE(between);
        EXPECT_EQ(between->state, jobs::JournalState::submitted);
        EXPECT_EQ(between->request_id, "9");

        options.engine = eng.engine();
        ASSERT_TRUE(jobs::poll_print_jobs(svc.base_url(), "venue-key", options).ok());
        EXPECT_EQ(eng.steps().size(), c.printed_again);
        EXPECT_TRUE(contains(log_messages(), "📒 Job 42 settled from the journal: " + c.line));
        const auto reports = svc.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].body.find("\"status\":\"done\""), std::string::npos);
        std::optional<jobs::JournalEntry> after = owner.find(svc.base_url(), "42");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, jobs::JournalState::reported);
    }
}

// The release goes by number; what the job's own record shows once the
// spooler accepted it decides whether it counts. A spooler killed between the
// title check and the release lost the job and gave its number to another
// program's job, which the release reached: not this order's print.
TEST_F(SettleTest, AnAcceptedReleaseCountsOnlyOnTheJobThatStillBearsTheEntrysTitle) {
    enum class After { taken, gone, unreadable };
    struct Case {
        const char* name;
        After after;
        std::string line;
        jobs::JournalState between;  // after the poll that released it
        std::size_t printed_again;
        std::size_t reports;
    };
    const std::vector<Case> cases = {
        {"its number taken by another program's job", After::taken,
         "⚠️ Job 42: held spooler job POS80-9 was lost by the spooler, and its number taken by another program's "
         "job, which the release reached instead; the order may print again",
         jobs::JournalState::reported, 1, 1},
        // A spooler that keeps no history drops a job as soon as it printed.
        {"printed and gone at once", After::gone,
         "📒 Job 42 settled from the journal: held spooler job POS80-9 released; its 'done' report is owed",
         jobs::JournalState::reported, 0, 1},
        {"its record unreadable", After::unreadable,
         "⚠️ Job 42: the spooler accepted the release of held spooler job POS80-9 but could not be asked whether it "
         "reached this job: ipptool: not found",
         jobs::JournalState::submitted, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        ClaimLeftOpen open;
        ASSERT_EQ(open.claimed.kind, jobs::ClaimOutcome::Kind::claimed);
        ASSERT_TRUE(open.owner.submitted(open.claimed.entry, "POS80-9"));
        open.eng.spooler =
            std::vector<SpoolerJob>{{9, jobs::spooler_title(open.claimed.entry), SpoolerJob::State::held}};
        open.svc.set_queue({200, kJob42});
        jobs::PollOptions options{open.eng.engine(), 500ms, 1000ms};
        std::vector<std::string> released;
        options.engine.release_job = [&](const std::string& id) -> Status {
            released.push_back(id);
            switch (c.after) {
                case After::taken:
                    open.eng.spooler = std::vector<SpoolerJob>{{9, "another program", SpoolerJob::State::pending}};
                    break;
                case After::gone:
                    open.eng.spooler = std::vector<SpoolerJob>{};
                    break;
                case After::unreadable:
                    open.eng.spooler.reset();
                    break;
            }
            return ok_status();
        };
        ASSERT_TRUE(jobs::poll_print_jobs(open.svc.base_url(), "venue-key", options).ok());
        EXPECT_EQ(released, std::vector<std::string>{"POS80-9"});
        EXPECT_TRUE(contains(log_messages(), c.line));
        EXPECT_EQ(open.eng.steps().size(), c.printed_again);
        // The other program's job is never withdrawn.
        EXPECT_TRUE(open.eng.spooler_actions().empty());
        const auto reports = open.svc.reports();
        ASSERT_EQ(reports.size(), c.reports);
        if (!reports.empty()) {
            EXPECT_NE(reports[0].body.find("\"status\":\"done\""), std::string::npos);
        }
        const std::optional<jobs::JournalEntry> after = open.owner.find(open.svc.base_url(), "42");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, c.between);
    }
}

TEST_F(SettleTest, ASpoolerThatCannotBeAskedLeavesTheEntryOpenAndTheJobUnprinted) {
    const jobs::JournalEntry open = left_open("POS80-9");
    service.set_queue({200, kJob42});
    Result<json> r = poll();  // engine.spooler is unset: it cannot be asked
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(engine.steps().empty());
    EXPECT_TRUE(service.reports().empty());
    EXPECT_EQ(r.value()["processed_jobs"].dump(),
              json::array({{{"job_id", 42},
                            {"reason",
                             "An earlier print of this job is not settled with the spooler yet; it is settled at "
                             "the next poll"},
                            {"status", "skipped"}}})
                  .dump());
    EXPECT_TRUE(contains(log_messages(),
                         "⚠️ 1 journal entries not settled, the spooler could not be asked: ipptool: not found"));
    EXPECT_EQ(state_of_42(), jobs::JournalState::submitted);

    // The spooler answers at a later poll: a finished job, its title in its record.
    engine.spooler = std::vector<SpoolerJob>{{9, "", SpoolerJob::State::completed}};
    engine.records[9] = {9, jobs::spooler_title(open), SpoolerJob::State::completed};
    ASSERT_TRUE(poll().ok());
    EXPECT_TRUE(engine.steps().empty());
    EXPECT_EQ(service.reports().size(), 1u);
    EXPECT_EQ(state_of_42(), jobs::JournalState::reported);
}

// Where a print names no spooler job (Windows' printer share) an entry left
// open never settles: it is told once, in the log and as a failed order of
// the first reply that meets its job, and never printed again by itself.
TEST_F(SettleTest, AnEntryThatCanNeverBeSettledIsToldOnceAndNotPrinted) {
    left_open("");
    service.set_queue({200, kJob42});
    const std::string text =
        "The program ended while this order was printing, and this printer's share cannot say whether it came "
        "out: check the printer and, if the ticket is missing, make it again by hand. The order is not printed "
        "again by itself";
    const std::string line = "⚠️ Job 42 on POS80: " + text;
    jobs::PollOptions options{engine.engine(), 500ms, 1000ms};
    options.engine.spooler_names_jobs = false;
    const auto poll_once = [&] { return jobs::poll_print_jobs(service.base_url(), "venue-key", options); };
    const auto lines_about_42 = [] {
        std::size_t n = 0;
        for (const std::string& l : log_messages()) n += l.find("Job 42") != std::string::npos ? 1 : 0;
        return n;
    };

    Result<json> first = poll_once();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(
        first.value()["processed_jobs"].dump(),
        json::array(
            {{{"error", text}, {"job_id", 42}, {"payload", "Soup"}, {"printer_name", "POS80"}, {"status", "failed"}}})
            .dump());
    EXPECT_EQ(first.value()["failed_jobs"], 1);
    EXPECT_EQ(first.value()["message"], "Processed 1 jobs: 0 successful, 1 failed, 0 skipped");
    EXPECT_TRUE(contains(log_messages(), line));
    EXPECT_EQ(lines_about_42(), 1u);

    for (int i = 0; i < 3; ++i) {
        Result<json> later = poll_once();
        ASSERT_TRUE(later.ok()) << later.error();
        EXPECT_EQ(later.value()["processed_jobs"].dump(),
                  json::array({{{"job_id", 42}, {"reason", text}, {"status", "skipped"}}}).dump());
    }
    // A poll the service answers with nothing settles again, and says nothing.
    service.set_queue({204, ""});
    ASSERT_TRUE(poll_once().ok());
    EXPECT_EQ(lines_about_42(), 1u);
    EXPECT_TRUE(engine.steps().empty());
    EXPECT_TRUE(service.reports().empty());
    EXPECT_EQ(state_of_42(), jobs::JournalState::claimed);
}

// Such an entry is recorded as unknowable, with where it was told: a counter
// PC started again every morning does not bring the same order back to the
// log or the page, and still never prints it by itself.
TEST_F(SettleTest, AnEntryThatCanNeverBeSettledIsToldOnceForGoodAcrossRestarts) {
    left_open("");
    service.set_queue({200, kJob42});
    const std::string text =
        "The program ended while this order was printing, and this printer's share cannot say whether it came "
        "out: check the printer and, if the ticket is missing, make it again by hand. The order is not printed "
        "again by itself";
    jobs::PollOptions options{engine.engine(), 500ms, 1000ms};
    options.engine.spooler_names_jobs = false;
    const auto lines_about_42 = [] {
        std::size_t n = 0;
        for (const std::string& l : log_messages()) n += l.find("Job 42") != std::string::npos ? 1 : 0;
        return n;
    };
    // Another configuration's journal: the next poll of this one opens its
    // file afresh, as a program started again does.
    TempDir elsewhere;
    const auto restart = [&] { jobs::journal_for((elsewhere / "config.json").string()); };

    restart();
    Result<json> first = jobs::poll_print_jobs(service.base_url(), "venue-key", options);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value()["failed_jobs"], 1);
    EXPECT_EQ(lines_about_42(), 1u);

    for (int start = 0; start < 2; ++start) {
        restart();
        Result<json> later = jobs::poll_print_jobs(service.base_url(), "venue-key", options);
        ASSERT_TRUE(later.ok()) << later.error();
        EXPECT_EQ(later.value()["processed_jobs"].dump(),
                  json::array({{{"job_id", 42}, {"reason", text}, {"status", "skipped"}}}).dump())
            << "start " << start;
    }
    EXPECT_EQ(lines_about_42(), 1u);
    EXPECT_TRUE(engine.steps().empty());
    EXPECT_TRUE(service.reports().empty());
    std::optional<jobs::JournalEntry> e = jobs::JobJournal(journal_file()).find(service.base_url(), "42");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, jobs::JournalState::claimed);
    EXPECT_EQ(e->unknowable, jobs::kToldInLog | jobs::kToldOnPage);
    restart();
}

TEST_F(SettleTest, APrintWhoseOutcomeIsUnknownIsNeitherReportedNorPrintedAgainUntilTheSpoolerSays) {
    service.set_queue({200, R"([{"id": 42, "image_path": "unsettled:lp timed out after 1 second", "printer": {"name": "Kitchen"}}])"});
    std::string title;
    engine.on_unsettled = [&title](const printing::StepJournalHooks& hooks) {
        title = hooks.title;
        EXPECT_TRUE(hooks.title.starts_with("mirevale-job "));
        ASSERT_TRUE(hooks.held);
        EXPECT_EQ(hooks.held("POS80-3"), printing::JournalAnswer::applied);
        hooks.finished();  // the abandoned task ends
    };
    Result<json> first = poll();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value()["failed_jobs"], 1);
    EXPECT_TRUE(service.reports().empty());
    EXPECT_TRUE(contains(log_messages(), "⚠️ Job 42: the spooler did not say whether it prints; not reported, "
                                         "settled with the spooler at the next poll"));
    EXPECT_EQ(state_of_42(), jobs::JournalState::submitted);

    // Still not known: handed out again, it is not printed again.
    Result<json> second = poll();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value()["skipped_jobs"], 1);
    EXPECT_EQ(engine.steps().size(), 1u);

    // The spooler says it printed: "done", and still one print.
    engine.spooler = std::vector<SpoolerJob>{{3, "", SpoolerJob::State::completed}};
    engine.records[3] = {3, title, SpoolerJob::State::completed};
    Result<json> third = poll();
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(engine.steps().size(), 1u);
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].body.find("\"status\":\"done\""), std::string::npos);
    EXPECT_EQ(state_of_42(), jobs::JournalState::reported);
}

TEST_F(SettleTest, AJournalThatCannotBeWrittenStillKeepsThisRunFromPrintingAJobTwice) {
    // A folder where the journal file should be: it cannot be opened.
    std::filesystem::create_directories(home.config_dir() / std::string(jobs::kJournalFileName));
    service.set_queue({200, kJob42});
    service.set_reports({500, "down", "text/plain"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll().ok());
    EXPECT_EQ(engine.steps().size(), 1u);
    const auto logged = log_messages();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.starts_with("⚠️ The job journal "); }),
              1);
    // Its "done" keeps being offered, once per poll.
    EXPECT_EQ(service.reports().size(), 3u);
}

TEST_F(SettleTest, OwedReportsThatStallStayWithinTheirBudgetAndTakeTurns) {
    // Five printed orders whose "done" the service never took.
    {
        jobs::JobJournal journal(journal_file());
        for (int id = 1; id <= 5; ++id) {
            jobs::ClaimOutcome c = journal.claim(service.base_url(), std::to_string(id), "POS80", 120s,
                                                 mirevale::unix_seconds_now(), mirevale::unix_seconds_now());
            ASSERT_TRUE(journal.printed(c.entry, "2026-12-14T09:00:00+00:00"));
        }
    }
    // Each report stalls past the request limit (500 ms), which is also the
    // budget: one owed report per poll, a new order never waits for more.
    service.set_reports({200, "", "application/json", 2000ms});
    service.set_queue({200, R"([{"id": 43, "image_path": "Tea", "printer": {"name": "Kitchen"}}])"});
    ASSERT_TRUE(poll().ok());
    auto reports = service.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].target, "/api/print-jobs/43");  // the new order first
    const std::string first_owed = reports[1].target;

    service.set_queue({204, ""});
    ASSERT_TRUE(poll().ok());
    reports = service.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[2].target, first_owed);  // the longest waiting goes next
}

}  // namespace
}  // namespace mirevale::testing
