// Exactly once when the job journal itself misbehaves: another process holds
// its lock, a copy freezes inside a commit, the file is damaged or holds
// states of another version, and the clock is set weeks wrong. Each trial
// counts prints, reports and held jobs per order, as the other trials do.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "faults.h"
#include "jobs/journal.h"
#include "trial.h"

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path journal_of(const Trial& trial) { return trial.config_dir() / std::string(jobs::kJournalFileName); }

// Another process's write lock on the journal (a second copy's slow commit,
// a backup or sync tool), held until release() or the end of the scope.
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 30'000);
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        EXPECT_TRUE(held_) << sqlite3_errmsg(db_);
    }
    void release() {
        if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
    }
    ~HeldLock() {
        release();
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

void make_journal(const Trial& trial) { jobs::JobJournal created(journal_of(trial).string()); }

// Lines of a poller's output that contain `part`.
int lines_with(const std::string& output, const std::string& part) {
    int n = 0;
    for (std::size_t at = output.find(part); at != std::string::npos; at = output.find(part, at + 1)) ++n;
    return n;
}

// The trials shorten the step's limit (10 s) and with it the lock wait (a
// third of it): a lock held twice as long as the wait reaches the branch
// where a write does not commit.
const PollerOptions kTrialLimits{};
constexpr auto kLongerThanTheWait = 7s;

TEST(JournalTrials, ALockHeldDuringStartUpThenARestart) {
    Trial trial("another process holds the journal's lock for 7 s during start-up, then a restart", 5);
    make_journal(trial);
    trial.service().set_report_fault(ReportFault::error_500);
    std::unique_ptr<Poller> first;
    {
        HeldLock lock(journal_of(trial));
        first = trial.start_poller(kTrialLimits);
        std::this_thread::sleep_for(kLongerThanTheWait);
        // Nothing was printed or claimed while the journal was locked.
        EXPECT_EQ(trial.service().report_attempts(), 0) << first->output();
    }
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 5; }, 120s)) << first->output();
    first->end_with(SIGKILL);
    EXPECT_EQ(lines_with(first->output(), "cannot be written"), 0) << first->output();
    trial.settle_and_expect_all_printed_once();
}

TEST(JournalTrials, ALockHeldDuringAPrintWithTwoCopies) {
    Trial trial("another process holds the journal's lock for 7 s during a print, two copies running", 8);
    make_journal(trial);
    trial.service().set_report_fault(ReportFault::stall, 1500ms);
    auto first = trial.start_poller(kTrialLimits);
    auto second = trial.start_poller(kTrialLimits);
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 1; }, 120s)) << first->output();
    {
        HeldLock lock(journal_of(trial));
        std::this_thread::sleep_for(kLongerThanTheWait);
    }
    trial.service().set_report_fault(ReportFault::none);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << second->output();
    first->stop();
    second->stop();
    EXPECT_EQ(lines_with(first->output() + second->output(), "cannot be written"), 0);
    trial.settle_and_expect_all_printed_once();
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether some process holds a write lock on the journal right now.
bool journal_locked(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
}

TEST(JournalTrials, ACopyFrozenInsideACommitWhileASecondStarts) {
    // On the machine's disk, where a commit lasts long enough to be caught.
    Trial trial("a copy frozen for 8 s inside a journal commit, a second copy starting meanwhile", 6,
                fs::temp_directory_path());
    make_journal(trial);
    trial.service().set_report_fault(ReportFault::stall, 300ms);
    auto first = trial.start_poller(kTrialLimits);
    std::mt19937 draw(std::random_device{}());
    bool caught = false;
    for (int attempt = 0; attempt < 20'000 && !caught && first->running(); ++attempt) {
        if (attempt % 2000 == 1999) trial.add_orders(3);  // more commits to catch
        ::kill(first->pid(), SIGSTOP);
        while (process_state(first->pid()) != 'T') std::this_thread::sleep_for(100us);
        caught = journal_locked(journal_of(trial));
        if (!caught) {
            ::kill(first->pid(), SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(draw)));
        }
    }
    ASSERT_TRUE(caught) << "the first copy was never caught holding the journal's lock";
    auto second = trial.start_poller(kTrialLimits);
    std::this_thread::sleep_for(8s);
    ::kill(first->pid(), SIGCONT);
    trial.service().set_report_fault(ReportFault::none);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << second->output();
    first->stop();
    second->stop();
    trial.settle_and_expect_all_printed_once();
}

// A journal found damaged at start with three reports owed is set aside and a
// fresh one starts. The orders owed a report print once more (the journal
// that knew them is gone, and the log says so); every order after that is
// printed once, across a kill -9 and a restart, which a run that stayed
// memory-only would not manage.
TEST(JournalTrials, ADamagedJournalAtStartIsSetAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool set_aside;  // zero bytes is an empty journal to SQLite: used as it is
    };
    const std::vector<Case> cases = {
        {"zero bytes", [](const fs::path& p) { fs::resize_file(p, 0); }, false},
        {"garbage", [](const fs::path& p) { write_file(p, std::string(8192, 'G')); }, true},
        {"another schema",
         [](const fs::path& p) {
             fs::remove(p);
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE orders (id INTEGER PRIMARY KEY, printed INTEGER)", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         },
         true},
        {"unreadable (a folder in its place)",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p / "x");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial(std::string("job-journal.db ") + c.name + " at start, 3 reports owed", 3);
        trial.service().set_report_fault(ReportFault::error_500);
        auto printer = trial.start_poller();
        EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 3; }, 120s)) << printer->output();
        printer->stop();
        c.damage(journal_of(trial));

        // Three new orders, printed by a run that is killed before any report
        // gets through; the run after must know them.
        trial.add_orders(3);
        auto after = trial.start_poller();
        EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 3 + 6; }, 120s)) << after->output();
        after->end_with(SIGKILL);
        const std::string said = after->output();
        trial.settle();
        const TrialCounts counts = trial.count();
        std::cout << "trial | " << c.name << " | orders " << counts.orders << " | printed twice "
                  << counts.printed_twice << " (owed when the journal was lost) | held left " << counts.held_left
                  << std::endl;
        EXPECT_LE(counts.printed_twice, 3);
        EXPECT_EQ(counts.held_left, 0);
        EXPECT_EQ(counts.never_printed, 0);
        for (int order = 4; order <= 6; ++order) {
            EXPECT_EQ(counts.prints_of.count(order) ? counts.prints_of.at(order).size() : 0u, 1u) << "order " << order;
        }
        EXPECT_EQ(lines_with(said, "Orders that were printed but still owed their 'done' report may print once more"),
                  1)
            << said;
        EXPECT_EQ(lines_with(said, "cannot be written"), 0) << said;
        bool aside = false;
        for (const auto& entry : fs::directory_iterator(trial.config_dir())) {
            aside = aside || entry.path().filename().string().starts_with("job-journal.db.damaged-");
        }
        EXPECT_EQ(aside, c.set_aside);
    }
}

// Rows a later version wrote in a state this one does not know hold their
// orders back: none is printed again, and none is reported by this version.
TEST(JournalTrials, RowsInAStateThisVersionDoesNotKnow) {
    Trial trial("journal rows in a state this version does not know", 8);
    trial.service().set_report_fault(ReportFault::error_500);
    auto printer = trial.start_poller();
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 8; }, 120s)) << printer->output();
    printer->stop();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(journal_of(trial).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE jobs SET state = 'archived'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    trial.service().set_report_fault(ReportFault::none);
    auto next = trial.start_poller();
    EXPECT_TRUE(next->wait_for_polls(4, 120s)) << next->output();
    next->stop();
    EXPECT_GE(lines_with(next->output(), "in a state this version does not know; it is not printed"), 4 * 8)
        << next->output();
    const TrialCounts counts = trial.count_and_expect_all_printed_once();
    EXPECT_EQ(counts.owed, 8);
}

// Reports owed by a run whose clock was 20 days behind; the next run's clock
// is right. Its entries are weeks old by that clock, and still never printed
// again.
TEST(JournalTrials, AClockTwentyDaysBehindAtOneStartRightAtTheNext) {
    Trial trial("a clock 20 days behind at one start, right at the next, 3 reports owed", 3);
    trial.service().set_report_fault(ReportFault::error_500);
    PollerOptions behind;
    behind.clock_offset = std::chrono::hours(-24 * 20);
    auto wrong = trial.start_poller(behind);
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 3; }, 120s)) << wrong->output();
    wrong->stop();
    const TrialCounts counts = trial.settle_and_expect_all_printed_once();
    EXPECT_EQ(counts.owed, 0);
}

// Gives the trial's folders to `uid` (the journal left out), as a user's
// own configuration folder is that user's.
void give_folders_to(const Trial& trial, uid_t uid, gid_t gid) {
    const fs::path journal = journal_of(trial);
    for (const fs::path& top : {trial.config_home(), trial.files_dir()}) {
        EXPECT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (entry.path() == journal) continue;
            EXPECT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
        }
    }
}

// Lets group `gid` pass (search, not list) each folder above `folder` that
// is closed to it, as the private CUPS server's start does for its filters:
// the suite's temporary folder is root's and 0700.
void open_path_for_group(const fs::path& folder, gid_t gid) {
    for (fs::path d = folder.parent_path(); d != d.root_path(); d = d.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        if ((st.st_mode & S_IXOTH) != 0 || (st.st_gid == gid && (st.st_mode & S_IXGRP) != 0)) continue;
        ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(-1), gid), 0) << d;
        ASSERT_EQ(::chmod(d.c_str(), (st.st_mode & 07777) | S_IXGRP), 0) << d;
    }
}

// The state of a job's entry in the journal file itself; empty when it has none.
std::string state_in_file(const fs::path& file, const std::string& job) {
    sqlite3* db = nullptr;
    std::string state;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT state FROM jobs WHERE job_id = ?1", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, job.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return state;
}

// A journal left to root by a run under sudo, then a run as the user (nobody
// here: the trials run as root, which may write any file) with an owed "done"
// and an order never printed. The journal is only read, never set aside: the
// owed order is not printed again and its "done" is sent, the new order
// prints once, and each poll's reply names the file and its owner. Once the
// file is given back, the next poll writes to it.
TEST(JournalTrials, AJournalOfAnotherUserGuardsItsOrdersAndIsWrittenOnceGivenBack) {
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    const struct group* lp = ::getgrnam("lp");
    ASSERT_NE(lp, nullptr) << "no group lp: the private CUPS server's folder is passable only to it";
    Trial trial("job-journal.db root's, 1 report owed, 1 new order, run as nobody", 1);
    trial.service().set_report_fault(ReportFault::error_500);
    auto as_root = trial.start_poller();
    EXPECT_TRUE(wait_until([&] { return trial.service().report_attempts() >= 1; }, 120s)) << as_root->output();
    as_root->stop();
    const fs::path journal = journal_of(trial);
    ASSERT_EQ(state_in_file(journal, "1"), "printed");
    ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
    give_folders_to(trial, kNobody, kNogroup);
    open_path_for_group(trial.config_home(), lp->gr_gid);
    open_path_for_group(trial.files_dir(), lp->gr_gid);
    trial.service().set_report_fault(ReportFault::none);
    trial.add_orders(1);

    PollerOptions as_nobody;
    // Group lp passes the private CUPS server's folder (as the filters do).
    as_nobody.setpriv = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
                         "--groups=" + std::to_string(lp->gr_gid)};
    auto user = trial.start_poller(as_nobody);
    EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty() || !user->running(); }, 120s))
        << user->output();
    // Two whole polls after the last report: the marker that nothing more happens.
    EXPECT_TRUE(user->wait_for_polls(user->polls_ended() + 2)) << user->output();
    const std::string told = "⚠️ The job journal " + journal.string() +
                             " belongs to root, and nobody cannot write it: it is only read, its entries still keep "
                             "their orders from printing twice, and this run remembers its own jobs in memory. To "
                             "give it back: sudo chown nobody " +
                             journal.string();
    EXPECT_EQ(lines_with(user->output(), told), 1) << user->output();
    const nlohmann::json notice = {{"message", told}, {"owner", "root"}, {"path", journal.string()}};
    const std::vector<std::string> before = user->poll_outcomes();
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before.back().find("journal_owner " + notice.dump()), std::string::npos) << before.back();
    EXPECT_EQ(state_in_file(journal, "2"), "") << "the file was written while it was root's";
    for (const auto& entry : fs::directory_iterator(trial.config_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("job-journal.db.damaged-")) << entry.path();
    }

    // Given back: the next poll writes what this run kept in memory.
    ASSERT_EQ(::chown(journal.c_str(), kNobody, kNogroup), 0);
    const int given_at = user->polls_ended();
    EXPECT_TRUE(user->wait_for_polls(given_at + 2)) << user->output();
    user->stop();
    EXPECT_EQ(lines_with(user->output(), "can be written again"), 1) << user->output();
    EXPECT_EQ(state_in_file(journal, "2"), "reported");
    const std::vector<std::string> after = user->poll_outcomes();
    EXPECT_EQ(after.back().find("journal_owner"), std::string::npos) << after.back();

    const TrialCounts counts = trial.count_and_expect_all_printed_once();
    EXPECT_EQ(counts.owed, 0);
    const auto accepted = trial.service().accepted();
    EXPECT_EQ(accepted.count("1") != 0 ? accepted.at("1") : std::vector<std::string>{},
              std::vector<std::string>{"done"});
}

}  // namespace
}  // namespace mirevale::testing
