// CUPS body of text printing (macOS and Linux).
#include "printing/text_print.h"

#include <optional>
#include <string_view>

#include "platform/cups/cups_tools.h"
#include "config/log.h"
#include "config/output.h"
#include "printing/raw_print.h"
#include "support/tempfile.h"
#include "support/text.h"

namespace mirevale::printing {

Status print_text_to_printer(const std::string& printer, const std::string& text) {
    print_line("Printing to printer: " + printer);
    print_line("Content length: " + std::to_string(text.size()));
    add_log("Printing to printer: " + printer);
    add_log("Content length: " + std::to_string(text.size()));

    const std::vector<std::uint8_t> job = build_text_job(text);
    auto file = TempFile::create("print_", ".txt", std::string_view(reinterpret_cast<const char*>(job.data()), job.size()));
    if (!file) return make_error("Failed to write temp file: " + file.error());

    print_and_log("Running lp command for printer: '" + printer + "'");

    // A name lp would read as an option must never reach it. An unknown queue
    // is left to lp; a stopped one would keep the ticket while we answer success.
    if (!is_acceptable_printer_name(printer)) return make_error(printer_not_available_text(printer));
    if (std::optional<std::string> refused = cups::stopped_queue_refusal(printer)) return make_error(*refused);
    const Result<process::Outcome> submitted = cups::submit(printer, {}, file.value().path());
    { auto done = std::move(file.value()); }

    if (!submitted) return make_error(submitted.error());
    const process::Outcome& outcome = submitted.value();
    if (!outcome.started()) return make_error("Failed to execute lp command: " + *outcome.start_error);
    if (outcome.success()) {
        print_and_log("✅ lp print completed successfully");
        return ok_status();
    }
    const std::string line = "lp print failed: " + text::decode_utf8_lossy(outcome.stderr_bytes) +
                             " (stdout: " + text::decode_utf8_lossy(outcome.stdout_bytes) + ")";
    add_log(line);
    return make_error(line);
}

}  // namespace mirevale::printing
