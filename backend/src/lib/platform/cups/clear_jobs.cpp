// CUPS body of job clearing (macOS and Linux).
#include "printing/drawer.h"

#include "platform/cups/cups_tools.h"
#include "config/output.h"
#include "printing/raw_print.h"
#include "support/text.h"

namespace mirevale::printing {

// Always gives ok_status: a refused or failed clearing is only logged, so the caller goes on
// either way.
Status clear_stuck_print_jobs(const std::string& printer) {
    print_and_log("🧹 Clearing stuck print jobs for printer: " + printer);
    // A name that fails is_acceptable_printer_name is never passed to cancel.
    if (!is_acceptable_printer_name(printer)) {
        print_and_log("⚠️ Could not clear jobs: " + printer_not_available_text(printer));
        return ok_status();
    }
    // CUPS's cancel has no -P: "-a NAME" removes that queue's jobs only.
    const process::Command command = cups::tool("cancel", {"-a", printer});
    const process::Outcome outcome = process::run(command);
    // Not started, timed out and failed are told apart; only a run that ended in success counts as
    // cleared.
    if (!outcome.started()) {
        print_and_log("⚠️ Could not clear jobs: " + *outcome.start_error);
    } else if (outcome.timed_out) {
        print_and_log("⚠️ Could not clear jobs: " + cups::timed_out_text(command));
    } else if (outcome.success()) {
        print_and_log("✅ Successfully cleared all jobs for printer: " + printer);
    } else {
        // Decoding lossily lets stderr bytes that are not valid UTF-8 still be logged.
        print_and_log("⚠️ Warning when clearing jobs: " + text::decode_utf8_lossy(outcome.stderr_bytes));
    }
    return ok_status();
}

}  // namespace mirevale::printing
