#include "jobs/validation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <system_error>

#include "config/log.h"
#include "config/output.h"
#include "jobs/told_once.h"
#include "support/text.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

constexpr std::string_view kKeyMask = "********";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Finds the end of the JSON string that starts at `open` (the index of its
// opening quote); npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

}  // namespace

void forget_unmapped_orders_for_testing() { forget_logged_failures_for_testing(); }

Config fallback_poll_config() {
    Config config;
    config.openDrawerAfterPrint = false;
    config.drawerPin = false;
    return config;
}

std::string mask_config_key(std::string_view text) {
    // The record's array form carries the key as its second element.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_array()) {
        if (parsed.size() > 1 && parsed[1].is_string() && !parsed[1].get_ref<const std::string&>().empty()) {
            parsed[1] = kKeyMask;
            return parsed.dump(2);
        }
        return std::string(text);
    }
    // Object form, also when the text is broken: walk the string tokens and
    // mask the string value after every "key" member name, keeping the rest of
    // the text as it is.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = string_end(text, i);
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view token = text.substr(i, end + 1 - i);
        out.append(token);
        i = end + 1;
        if (token != "\"key\"") continue;
        std::size_t colon = skip_blanks(text, i);
        if (colon >= text.size() || text[colon] != ':') continue;
        std::size_t value = skip_blanks(text, colon + 1);
        if (value >= text.size() || text[value] != '"') continue;
        std::size_t value_end = string_end(text, value);
        if (value_end == std::string_view::npos) value_end = text.size();
        out.append(text.substr(i, value - i));
        out.push_back('"');
        if (value_end > value + 1) out.append(kKeyMask);
        if (value_end < text.size()) out.push_back('"');
        i = value_end < text.size() ? value_end + 1 : text.size();
    }
    return out;
}

std::string render_flag(const std::optional<bool>& flag) {
    if (!flag) return "not set";
    return *flag ? "true" : "false";
}

std::string render_mappings(const json& mappings) {
    if (mappings.is_null()) return "not set";
    return mappings.dump(-1, ' ', false, json::error_handler_t::replace);
}

Config load_poll_config(const std::string& where) {

    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(where), ec)) {
        print_line("📁 No config file found at: " + where);
        return fallback_poll_config();
    }
    // A file that cannot be read, or is not UTF-8, counts as empty text, so the
    // poll falls back where the page's reader refuses the file.
    Result<std::string> read = read_config_text(where);
    const std::string text = read ? std::move(read).value() : std::string();
    print_line("📄 Raw config file content: " + mask_config_key(text));
    Result<Config> parsed = config_from_json_text(text);
    Config config = parsed ? std::move(parsed).value() : fallback_poll_config();
    print_line("📁 Config loaded from: " + where);
    print_line("🔧 Config mappings: " + render_mappings(config.printerMappings));
    print_line("💰 Drawer config - open_after_print: " + render_flag(config.openDrawerAfterPrint) +
               ", pin: " + render_flag(config.drawerPin));
    return config;
}

std::optional<std::string> job_payload(const json& job) {
    if (!job.is_object()) return std::nullopt;
    auto it = job.find("image_path");
    if (it == job.end() || !it->is_string()) return std::nullopt;
    const auto& payload = it->get_ref<const std::string&>();
    if (text::trim_unicode_whitespace(payload).empty()) return std::nullopt;
    return payload;
}

PayloadKind payload_kind(std::string_view payload) {
    std::string lower = text::to_lower_unicode(payload);
    if (ends_with(lower, ".pdf")) return PayloadKind::pdf;
    static constexpr std::array<std::string_view, 6> kImageEndings = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"};
    for (std::string_view ending : kImageEndings) {
        if (ends_with(lower, ending)) return PayloadKind::image;
    }
    return PayloadKind::text;
}

std::optional<std::string> job_printer_name(const json& job) {
    if (!job.is_object()) return std::nullopt;
    auto printer = job.find("printer");
    if (printer == job.end() || !printer->is_object()) return std::nullopt;
    auto name = printer->find("name");
    if (name == printer->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

bool job_has_id(const json& job) { return job.is_object() && job.contains("id"); }

json job_id_of(const json& job) { return job_has_id(job) ? job.at("id") : json(nullptr); }

Result<std::vector<PrinterGroup>> validate_jobs(const json& jobs, const Config& config, const PrintEngine& engine,
                                                PollTally& tally, const PrintedBefore& printed_before,
                                                std::string_view service) {
    std::vector<PrinterGroup> groups;
    std::map<std::string, Result<bool>> availability;
    const std::string n = std::to_string(jobs.size());
    std::size_t index = 0;
    for (const json& job : jobs) {
        const std::string i = std::to_string(++index);
        print_line("=== Validating job " + i + " of " + n + " ===");
        add_log("Validating job " + i + " of " + n);

        const json id = job_id_of(job);
        // The checks on the job itself log their line with its mark; those on the
        // mapping (skip_unmapped below) log the reason alone.
        auto skip = [&](std::string_view logged_line, const std::string& reason) {
            print_and_log(logged_line);
            tally.results.push_back(job_result_skipped(id, reason));
            ++tally.skipped;
        };

        if (printed_before) {
            if (std::optional<JobSkip> skipped = printed_before(job)) {
                if (skipped->failed_printer) {
                    tally.results.push_back(job_result_unavailable(
                        id, skipped->reason, job_payload(job).value_or(std::string()), *skipped->failed_printer));
                    ++tally.failed;
                } else {
                    tally.results.push_back(job_result_skipped(id, skipped->reason));
                    ++tally.skipped;
                }
                continue;
            }
        }

        std::optional<std::string> payload = job_payload(job);
        if (!payload) {
            skip("❌ No payload found in job", "No payload in job");
            continue;
        }
        const PayloadKind kind = payload_kind(*payload);

        std::optional<std::string> server_printer = job_printer_name(job);
        if (!server_printer) {
            skip("❌ No printer name found in job", "No printer name in job");
            continue;
        }

        // Skipped for want of a mapping: the reply carries the ticket and its
        // kitchen; the log line is written at the first poll of that order (a
        // job without an id cannot be told apart, so its line comes each time).
        auto skip_unmapped = [&](const std::string& reason) {
            print_line("❌ " + reason);
            if (first_time_logged(service, job, reason)) add_log(reason);
            tally.results.push_back(job_result_unmapped(id, reason, *payload, *server_printer));
            ++tally.skipped;
        };

        if (config.printerMappings.is_null()) {
            skip_unmapped("No printer mappings configured");
            continue;
        }

        json mapping_value = nullptr;
        if (config.printerMappings.is_object()) {
            auto it = config.printerMappings.find(*server_printer);
            if (it != config.printerMappings.end()) mapping_value = *it;
        }
        std::string local = parse_printer_mapping(mapping_value);
        if (local.empty()) {
            skip_unmapped("Empty mapping for API printer: " + *server_printer);
            continue;
        }

        // Each printer is asked once per poll: the answer stands for all of
        // its jobs, and the print steps go by it too.
        auto asked = availability.find(local);
        if (asked == availability.end()) asked = availability.emplace(local, engine.check_availability(local)).first;
        const Result<bool>& available = asked->second;
        if (!available) return Error{available.error()};
        if (!available.value()) {
            // Shown in the reply at every poll, logged once per order.
            std::string error = "Printer '" + local + "' is not available";
            print_line("❌ " + error);
            if (first_time_logged(service, job, error)) add_log(error);
            tally.results.push_back(job_result_unavailable(id, error, *payload, local));
            ++tally.failed;
            continue;
        }

        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const PrinterGroup& g) { return g.printer == local; });
        if (group == groups.end()) {
            groups.push_back(PrinterGroup{local, {}});
            group = std::prev(groups.end());
        }
        group->jobs.push_back(QueuedJob{*payload, job, kind});
    }
    return groups;
}

}  // namespace mirevale::jobs
