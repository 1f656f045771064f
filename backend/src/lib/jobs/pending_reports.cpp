/*
 * Moves the printed jobs that earlier versions kept in pending-reports.json into the job journal.
 * load reads the whole file, parses it without exceptions, keeps well-formed entries no older than
 * kMaxAge and logs any damage. import_pending_reports turns each kept report into a printed
 * journal entry and hands them all to the journal at once. The file is deleted only after that
 * hand-over succeeds.
 */
#include "jobs/pending_reports.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/file_io.h"
#include "config/log.h"
#include "config/output.h"
#include "jobs/journal.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

// Fills `out` only when the member exists and is a string; otherwise it returns false and leaves
// `out` untouched.
bool string_member(const json& object, const char* name, std::string& out) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// One well-formed entry, or nothing.
std::optional<PendingReport> from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PendingReport entry;
    // All four strings must be present, so one missing field drops the whole entry and it counts
    // as malformed.
    if (!string_member(value, "service", entry.service) || !string_member(value, "id", entry.id) ||
        !string_member(value, "printer", entry.printer) || !string_member(value, "printed_at", entry.printed_at)) {
        return std::nullopt;
    }
    auto at = value.find("remembered_at");
    // A remembered_at stored as a float or as a string also rejects the entry.
    if (at == value.end() || !at->is_number_integer()) return std::nullopt;
    entry.remembered_at = at->get<std::int64_t>();
    return entry;
}

void log_damaged(const std::string& path, const std::string& cause) {
    print_and_log("⚠️ Ignoring damaged pending reports file " + path + ": " + cause);
}

}  // namespace

std::string pending_reports_path(std::string_view config_path) {
    // Either slash separator counts. For "/etc/m/config.json" the folder is "/etc/m/", giving
    // "/etc/m/pending-reports.json". A path with no slash yields the bare file name.
    const std::size_t slash = config_path.find_last_of("/\\");
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : config_path.substr(0, slash + 1);
    return std::string(folder) + std::string(kPendingReportsFileName);
}

PendingReports PendingReports::load(std::string path) { return load(std::move(path), unix_seconds_now()); }

PendingReports PendingReports::load(std::string path, std::int64_t now) {
    PendingReports reports(std::move(path));
    std::error_code ec;
    // When existence cannot be checked, the error goes to `ec` and the file is treated as missing.
    if (!std::filesystem::exists(std::filesystem::u8path(reports.path_), ec)) return reports;

    Result<std::string> text = detail::read_whole_file(reports.path_);
    if (!text) {
        log_damaged(reports.path_, text.error());
        return reports;
    }
    // With exceptions off, text that does not parse comes back as a discarded value, which fails
    // the array test below.
    const json parsed = json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) {
        log_damaged(reports.path_, parsed.is_discarded() ? "not valid JSON" : "not a list of reports");
        return reports;
    }
    // The bound is inclusive. With kMaxAge at 1209600 s and now at 2000000, an entry remembered at
    // 790400 is kept and one at 790399 is dropped. Aged-out entries are not counted as malformed.
    const std::int64_t oldest = now - kMaxAge.count();
    std::size_t malformed = 0;
    for (const json& value : parsed) {
        std::optional<PendingReport> entry = from_json(value);
        if (!entry) {
            ++malformed;
        } else if (entry->remembered_at >= oldest) {
            reports.entries_.push_back(std::move(*entry));
        }
    }
    if (malformed > 0) log_damaged(reports.path_, std::to_string(malformed) + " unreadable entries left out");
    return reports;
}

void import_pending_reports(JobJournal& journal, const std::string& config_path) {
    const std::string old_file = pending_reports_path(config_path);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(old_file), ec)) return;
    const PendingReports old = PendingReports::load(old_file);
    std::vector<JournalEntry> imported;
    for (const PendingReport& report : old.entries()) {
        JournalEntry e;
        e.service = report.service;
        // Kept by the id's JSON text then.
        const json id = json::parse(report.id, nullptr, false);
        // An id that does not parse as JSON is used as its raw text.
        e.id = id.is_discarded() ? report.id : job_id_text(id);
        e.state = JournalState::printed;
        // Every imported entry carries this same claim text.
        e.claim = "imported";
        e.claimed_at = report.remembered_at;
        e.printer = report.printer;
        e.printed_at = report.printed_at;
        e.updated_at = report.remembered_at;
        imported.push_back(std::move(e));
    }
    // Removed only once the journal holds its entries for good; until then
    // the next start imports it again.
    const Transition moved = journal.import_printed(imported);
    if (moved.result == Transition::Result::busy) {
        print_and_log("⚠️ The job journal stayed locked by another copy of the program; the owed 'done' reports in " +
                      old_file + " are moved into it at the next start");
    }
    // Any outcome that tests false leaves the file in place, so the next start imports it again.
    if (!moved) return;
    // A failed removal is not reported. The count logged is every loaded entry, including those
    // the journal already held.
    std::filesystem::remove(std::filesystem::u8path(old_file), ec);
    print_and_log("📒 Moved " + std::to_string(old.entries().size()) + " owed 'done' reports from " + old_file +
                  " into the job journal");
}

}  // namespace mirevale::jobs
