// CUPS body of PDF printing (macOS and Linux).
#include "printing/pdf_print.h"

#include <sys/stat.h>

#include <iostream>
#include <optional>

#include "platform/cups/cups_tools.h"
#include "config/output.h"
#include "printing/raw_print.h"
#include "support/tempfile.h"

namespace mirevale::printing {

namespace {

void forward_output(const process::Outcome& outcome) {
    std::cout << outcome.stdout_bytes << std::flush;
    std::cerr << outcome.stderr_bytes << std::flush;
}

Status fail_print(const std::string& inner) {
    print_and_log("❌ Failed to print PDF from URL: " + inner);
    return make_error("Failed to print PDF from URL: " + inner);
}

}  // namespace

Status download_and_print_pdf_from_url(const std::string& printer, const std::string& url) {
    print_and_log("Downloading PDF from URL: " + url);

    // Refused before the download: nothing could be printed anyway.
    if (!is_acceptable_printer_name(printer)) return fail_print(printer_not_available_text(printer));
    if (std::optional<std::string> refused = cups::stopped_queue_refusal(printer)) return fail_print(*refused);

    const http::Response response = http::send(payload_download_request(url));
    // A failure before the head arrived is a failed request; one after it is a
    // failed body read, judged only once the status has passed.
    if (!response.transport_ok() && !response.body_failed()) {
        return make_error("Failed to download PDF: " + response.error);
    }
    if (response.status < 200 || response.status > 299) {
        return make_error("Failed to download PDF: HTTP " + http::status_text(response.status));
    }
    if (!response.transport_ok()) return make_error("Failed to read PDF bytes: " + response.error);

    print_and_log("Downloaded " + std::to_string(response.body.size()) + " bytes from URL");

    auto file = TempFile::create("temp_print_", ".pdf", response.body);
    if (!file) return make_error("Failed to write temp PDF file: " + file.error());
    const std::string path = file.value().path();
    print_and_log("Saved PDF to temp file: " + path);

    std::string inner;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        inner = "PDF not found at path: " + path;
    } else {
        const Result<process::Outcome> submitted = cups::submit(printer, {"-o", "fit-to-page", "-o", "media=A4"}, path);
        if (!submitted) {
            inner = submitted.error();
        } else if (const process::Outcome& outcome = submitted.value(); !outcome.started()) {
            inner = "Failed to execute lp: " + *outcome.start_error;
        } else {
            // lp's own words (its request id, its complaints) go to our output;
            // only its exit status decides.
            forward_output(outcome);
            if (!outcome.success()) inner = "lp exited with status: " + outcome.status_text();
        }
    }
    { auto done = std::move(file.value()); }

    if (!inner.empty()) return fail_print(inner);
    print_and_log("✅ PDF from URL printed successfully");
    return ok_status();
}

}  // namespace mirevale::printing
