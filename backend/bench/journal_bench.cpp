// The job journal's cost per order: each order goes claimed -> submitted ->
// released -> printed -> reported, every state a commit of its own (FULL
// sync, rollback journal) on a file in FOLDER (default /var/tmp, a real disk).
// Prints commits per order and the median milliseconds per commit.
//
//   journal_bench [ORDERS] [FOLDER]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/journal.h"
#include "support/time.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace mirevale::jobs;
    const int orders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const fs::path folder =
        fs::path(argc > 2 ? argv[2] : "/var/tmp") / ("mirevale-journal-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string service = "https://venue.example";
    std::vector<double> ms;
    int commits = 0;
    {
        JobJournal journal((folder / "job-journal.db").string());
        auto timed = [&](auto step) {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = step();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            commits += ok ? 1 : 0;
        };
        for (int n = 1; n <= orders; ++n) {
            const std::string id = std::to_string(n);
            const std::int64_t now = mirevale::unix_seconds_now();
            ClaimOutcome claimed;
            timed([&] {
                claimed = journal.claim(service, id, "POS80", std::chrono::seconds(120), now, now);
                return claimed.kind == ClaimOutcome::Kind::claimed;
            });
            const std::string request = "POS80-" + id;
            timed([&] { return static_cast<bool>(journal.submitted(claimed.entry, request)); });
            timed([&] { return static_cast<bool>(journal.record_release(claimed.entry, request)); });
            timed([&] { return static_cast<bool>(journal.printed(claimed.entry, "2026-12-16T00:00:00+00:00")); });
            timed([&] { return static_cast<bool>(journal.reported(service, id)); });
        }
    }
    fs::remove_all(folder);
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    double total = 0;
    for (double m : ms) total += m;
    std::printf("journal | orders %d | commits per order %.2f | ms per commit median %.3f mean %.3f\n", orders,
                static_cast<double>(commits) / orders, median, total / static_cast<double>(ms.size()));
    return commits == 5 * orders ? 0 : 1;
}
