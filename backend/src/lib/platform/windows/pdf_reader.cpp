/*
 * Downloads a PDF into a temporary file and tries the fixed reader paths in order until one prints
 * it, with every system call going through a ReaderHost so the flow runs without Windows.
 * reader_run turns one host run into a Status and tells apart a missing program, a failed start, a
 * reader still running at the wait limit and a nonzero exit. The loop stops at the first success,
 * at a cancelled print step or at a reader left running; any other failure moves on to the next
 * reader. The temporary file is deleted before the outcome is logged and returned.
 */
#include "platform/windows/pdf_reader.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "printing/cancel.h"
#include "config/output.h"
#include "printing/pdf_print.h"
#include "support/http.h"
#include "support/tempfile.h"

namespace mirevale::windows {

const char* const kNoPdfViewerText =
    "No PDF viewer found (Sumatra/Adobe). Install SumatraPDF or Adobe Reader, or associate a default PDF app.";

namespace {

std::string left_running_text(std::string_view name) {
    // duration_cast truncates, so a limit with a fractional second shows only its whole seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kReaderWaitLimit).count();
    return std::string(name) + " did not end within " + std::to_string(seconds) + " seconds";
}

// `left_running` (when given) is set for a reader still running at the limit.
Status reader_run(const ReaderHost& host, const std::string& program, const std::vector<std::string>& args,
                  std::string_view name, bool* left_running = nullptr) {
    // The download loop drops this text and tries the next reader, so it only surfaces through the
    // single-reader entry points.
    if (!host.program_exists(program)) return make_error("not found");
    const ReaderRun run = host.run(program, args);
    if (run.start_error) return make_error("Failed to start " + std::string(name) + ": " + *run.start_error);
    // Written before the checks below so the caller learns of a left-running reader even though an
    // error is returned for it.
    if (left_running != nullptr) *left_running = run.left_running;
    if (run.left_running) {
        print_and_log("⚠️ " + left_running_text(name) + "; it is left running and no longer waited for");
        return make_error(left_running_text(name));
    }
    // Only exit code 0 counts as printed; any other code ends this reader's attempt.
    if (run.exit_code != 0) {
        return make_error(std::string(name) + " exited with status: " + reader_exit_status_text(run.exit_code));
    }
    return ok_status();
}

bool file_present(const std::string& utf8_path) {
    std::error_code ec;
    // The bytes are taken as char8_t so std::filesystem reads the path as UTF-8 rather than in the
    // narrow system code page, which matters on Windows for non-ASCII folder names.
    const std::u8string u8(reinterpret_cast<const char8_t*>(utf8_path.data()), utf8_path.size());
    const auto status = std::filesystem::status(std::filesystem::path(u8), ec);
    // Any error while reading the status, not only a missing file, counts as absent.
    return !ec && std::filesystem::exists(status);
}

Status fail_print(const std::string& inner) {
    print_and_log("❌ Failed to print PDF from URL: " + inner);
    return make_error("Failed to print PDF from URL: " + inner);
}

}  // namespace

std::vector<std::string> sumatra_arguments(const std::string& printer, const std::string& pdf) {
    return {"-print-to", printer, "-print-settings", "fit", pdf};
}

std::vector<std::string> adobe_arguments(const std::string& printer, const std::string& pdf) {
    return {"/t", pdf, printer};
}

std::string reader_exit_status_text(std::uint32_t code) {
    // Codes with the top bit clear print in decimal, e.g. 1 gives "exit code: 1"; with it set,
    // 3221225477 gives "exit code: 0xc0000005".
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
    char hex[16];
    // Sixteen bytes hold "0x", at most eight hex digits of a 32-bit value and the terminator.
    const int n = std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return "exit code: " + std::string(hex, static_cast<std::size_t>(n));
}

Status print_pdf_with_sumatra(const ReaderHost& host, const std::string& program, const std::string& printer,
                              const std::string& pdf) {
    return reader_run(host, program, sumatra_arguments(printer, pdf), "SumatraPDF");
}

Status print_pdf_with_adobe(const ReaderHost& host, const std::string& program, const std::string& printer,
                            const std::string& pdf) {
    return reader_run(host, program, adobe_arguments(printer, pdf), "Adobe");
}

Status download_and_print_pdf_via_readers(const std::string& printer, const std::string& url, const ReaderHost& host) {
    print_and_log("Downloading PDF from URL: " + url);

    const http::Response response = http::send(printing::payload_download_request(url));
    // A body read failure is held back here so that a non-2xx status is reported first; only a
    // failure without a response ends the run now.
    if (!response.transport_ok() && !response.body_failed()) return make_error("Failed to download PDF: " + response.error);
    if (response.status < 200 || response.status > 299) {
        return make_error("Failed to download PDF: HTTP " + http::status_text(response.status));
    }
    // The status was 2xx but the body could not be read completely.
    if (!response.transport_ok()) return make_error("Failed to read PDF bytes: " + response.error);

    print_and_log("Downloaded " + std::to_string(response.body.size()) + " bytes from URL");

    // The folder's text as the system reports it, then "/temp_print_": on
    // Windows the path shows "\\/" where the two meet, and is used so for the
    // write, the lines, the readers and the deletion (the system reads "\\/"
    // as one separator). A unique part after the seconds keeps runs of the
    // same second apart.
    auto file = TempFile::create_after(temp_directory_as_reported() + "/temp_print_", ".pdf", response.body);
    if (!file) return make_error("Failed to write temp PDF file: " + file.error());
    const std::string path = file.value().path();
    print_and_log("Saved PDF to temp file: " + path);

    std::string inner;
    // Checked before any reader starts, so a write that left no file gives its own message instead
    // of a reader failure.
    if (!file_present(path)) {
        inner = "PDF not found at path: " + path;
    } else {
        // Kept as the result when every reader path is missing or fails without being left
        // running.
        inner = kNoPdfViewerText;
        for (const PdfReaderPath& reader : PDF_READER_PATHS) {
            // An abandoned print step must not start a reader after its limit.
            if (printing::print_step_cancelled()) {
                inner = printing::kCancelledText;
                break;
            }
            const std::string program(reader.program);
            const bool sumatra = reader.kind == PdfReaderKind::sumatra;
            bool left_running = false;
            const Status printed =
                reader_run(host, program, sumatra ? sumatra_arguments(printer, path) : adobe_arguments(printer, path),
                           sumatra ? "SumatraPDF" : "Adobe", &left_running);
            if (printed) {
                // The successful reader gets PDF_VIEWER_SETTLE_MS before the file is deleted
                // below.
                host.pause(PDF_VIEWER_SETTLE_MS);
                // An empty text is the success marker read after the file is deleted.
                inner.clear();
                break;
            }
            // A reader left running may still print: no second reader.
            if (left_running) {
                inner = printed.error();
                break;
            }
            // A reader's own failure text is dropped: the next one is tried.
        }
    }
    { auto done = std::move(file.value()); }  // deleted whatever the outcome

    if (!inner.empty()) return fail_print(inner);
    print_and_log("✅ PDF from URL printed successfully");
    return ok_status();
}

}  // namespace mirevale::windows
