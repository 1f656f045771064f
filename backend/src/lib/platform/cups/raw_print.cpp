// CUPS body of raw printing (macOS and Linux).
#include "printing/raw_print.h"

#include <exception>
#include <optional>
#include <string_view>

#include "platform/cups/cups_tools.h"
#include "printing/printers.h"
#include "config/output.h"
#include "support/tempfile.h"
#include "support/text.h"

namespace mirevale::printing {

Status print_raw_data_to_printer_sync(const std::string& printer, const std::vector<std::uint8_t>& data) {
    print_and_log("Printing raw data to printer: " + printer);

    // A unique part in the name keeps two prints of the same second apart.
    auto file = TempFile::create("thermal_print_", ".bin",
                                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!file) return make_error("Failed to write temp file: " + file.error());

    if (!is_acceptable_printer_name(printer)) return make_error(printer_not_available_text(printer));

    // A stopped queue would keep the bytes (a drawer pulse too) until someone
    // starts it, while this call answers success.
    const cups::QueueAnswer gate = cups::recent_queue_state(printer);
    if (gate.kind == cups::QueueAnswer::Kind::timed_out) return make_error(gate.error);
    // A query that cannot be made at all leaves the decision to lp.
    if (gate.kind == cups::QueueAnswer::Kind::answered && gate.state != QueueState::ready) {
        return make_error(printer_not_available_text(printer));
    }

    std::optional<Result<process::Outcome>> submitted;
    try {
        submitted.emplace(cups::submit(printer, {"-o", "raw"}, file.value().path()));
    } catch (...) {
        submitted.reset();
    }
    { auto done = std::move(file.value()); }  // removed before the outcome is judged

    if (!submitted) return make_error("Print command panicked - possible timeout or system error");
    if (!*submitted) return make_error(submitted->error());
    const process::Outcome* outcome = &submitted->value();
    if (!outcome->started()) return make_error("Failed to execute lp command: " + *outcome->start_error);
    if (outcome->success()) {
        print_and_log("✅ Print command executed successfully");
        return ok_status();
    }
    const std::string status = outcome->status_text();
    const std::string err = text::decode_utf8_lossy(outcome->stderr_bytes);
    const std::string out = text::decode_utf8_lossy(outcome->stdout_bytes);
    print_and_log("❌ Print failed - Status: " + status + ", Stderr: " + err + ", Stdout: " + out);
    return make_error("Print failed: " + status + " - " + err);
}

}  // namespace mirevale::printing
