#include "jobs/pending_reports.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/file_io.h"
#include "config/log.h"
#include "config/output.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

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
    if (!string_member(value, "service", entry.service) || !string_member(value, "id", entry.id) ||
        !string_member(value, "printer", entry.printer) || !string_member(value, "printed_at", entry.printed_at)) {
        return std::nullopt;
    }
    auto at = value.find("remembered_at");
    if (at == value.end() || !at->is_number_integer()) return std::nullopt;
    entry.remembered_at = at->get<std::int64_t>();
    return entry;
}

void log_damaged(const std::string& path, const std::string& cause) {
    print_and_log("⚠️ Ignoring damaged pending reports file " + path + ": " + cause);
}

}  // namespace

std::string pending_reports_path(std::string_view config_path) {
    const std::size_t slash = config_path.find_last_of("/\\");
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : config_path.substr(0, slash + 1);
    return std::string(folder) + std::string(kPendingReportsFileName);
}

PendingReports PendingReports::load(std::string path) { return load(std::move(path), unix_seconds_now()); }

PendingReports PendingReports::load(std::string path, std::int64_t now) {
    PendingReports reports(std::move(path));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(reports.path_), ec)) return reports;

    Result<std::string> text = detail::read_whole_file(reports.path_);
    if (!text) {
        log_damaged(reports.path_, text.error());
        return reports;
    }
    const json parsed = json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) {
        log_damaged(reports.path_, parsed.is_discarded() ? "not valid JSON" : "not a list of reports");
        return reports;
    }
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

}  // namespace mirevale::jobs
