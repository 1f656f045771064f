// Upgrading over a journal an earlier version left, against the suite's own
// CUPS server, which keeps no job history (a finished job leaves its list at
// once), on the machine's disk. Each trial ends with the world made whole and
// counts prints, reports and held jobs per order, as the other trials do.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/temp_dir.h"
#include "faults.h"
#include "jobs/journal.h"
#include "platform/cups/cups_tools.h"
#include "printing/spooler.h"
#include "support/process.h"
#include "support/time.h"
#include "trial.h"

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first version's journal, as it made it: no user_version, the id kept
// as its JSON text and the address as written.
void write_first_version_journal(const fs::path& file, const std::string& rows) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT NULL, claim TEXT NOT NULL, "
        "owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, claimed_at INTEGER NOT NULL, printer TEXT NOT NULL, "
        "request_id TEXT NOT NULL, printed_at TEXT NOT NULL, updated_at INTEGER NOT NULL, "
        "PRIMARY KEY (service, job_id));"
        "CREATE INDEX jobs_by_state ON jobs (service, state);"
        "CREATE INDEX jobs_by_age ON jobs (updated_at);" +
        rows;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Prints `bytes` on the trial queue with the real lp, under `title`; the
// request id.
std::string print_titled(const fs::path& folder, const std::string& bytes, const std::string& title) {
    const fs::path file = folder / "first-version-print";
    write_file(file, bytes);
    process::Command lp;
    lp.program = "/usr/bin/lp";
    lp.args = {"-d", kFaultsQueue, "-o", "raw", "-t", title, file.string()};
    lp.timeout = 20s;
    const process::Outcome out = process::run(lp);
    EXPECT_TRUE(out.success()) << out.stderr_bytes;
    return printing::cups::request_id(out.stdout_bytes);
}

bool listed(long number) {
    const auto jobs = printing::list_spooler_jobs();
    return jobs && std::any_of(jobs.value().begin(), jobs.value().end(),
                               [&](const printing::SpoolerJob& job) { return job.number == number; });
}

// The first version recorded "submitted" once the held job's id was known and
// released the job without a state of its own for the release. Killed after
// the release, it left the entry "submitted" while CUPS printed the job and,
// keeping no history, forgot it. The upgraded program finds no job of the
// entry's: the order printed, and is never printed again.
TEST(UpgradeTrials, AFirstVersionEntrySubmittedWhoseJobPrintedWhileTheProgramWasDown) {
    Trial trial("first-version journal: order 1 'submitted', its released job printed and gone from CUPS", 2,
                fs::temp_directory_path());
    const std::string claim = "1-1-0123456789abcdef";
    const std::string id =
        print_titled(trial.config_home(), order_ticket_bytes(1), std::string("mirevale-job ") + claim);
    const std::optional<long> number = printing::spooler_job_number(id);
    ASSERT_TRUE(number) << id;
    ASSERT_TRUE(wait_until([&] { return !listed(*number); }, 60s)) << "CUPS still lists job " << id;
    const std::int64_t now = unix_seconds_now();
    write_first_version_journal(
        trial.config_dir() / std::string(jobs::kJournalFileName),
        "INSERT INTO jobs VALUES ('" + trial.service().base_url() + "/', '1', 'submitted', '" + claim +
            "', 999999999, 'gone', " + std::to_string(now) + ", '" + kFaultsQueue + "', '" + id + "', '', " +
            std::to_string(now) + ");");

    trial.settle_and_expect_all_printed_once();
}

}  // namespace
}  // namespace mirevale::testing
