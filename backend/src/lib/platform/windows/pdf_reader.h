// PDF printing through an installed reader: the document is downloaded into a
// private temporary file and SumatraPDF, or failing that Acrobat or Acrobat
// Reader, prints it silently on the named printer. Readers are found only at
// fixed program paths; nothing but their arguments and exit code is relied on.
// The flow is plain logic with the reader start supplied from outside
// (pdf_reader_windows.cpp), so it is tested on every platform.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/print_step.h"
#include "support/result.h"

namespace mirevale::windows {

enum class PdfReaderKind { sumatra, adobe };

struct PdfReaderPath {
    std::string_view program;
    PdfReaderKind kind;
};

// Tried in this order; the first reader run that succeeds ends the search.
inline constexpr std::array<PdfReaderPath, 4> PDF_READER_PATHS{{
    {"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe", PdfReaderKind::sumatra},
    {"C:\\Program Files (x86)\\SumatraPDF\\SumatraPDF.exe", PdfReaderKind::sumatra},
    {"C:\\Program Files\\Adobe\\Acrobat DC\\Acrobat\\Acrobat.exe", PdfReaderKind::adobe},
    {"C:\\Program Files (x86)\\Adobe\\Acrobat Reader DC\\Reader\\AcroRd32.exe", PdfReaderKind::adobe},
}};

// The pause after a reader run that succeeded, before the file is deleted.
inline constexpr std::chrono::milliseconds PDF_VIEWER_SETTLE_MS{300};

// How long a reader run is waited for: the print step's own limit and a
// margin. Readers started to print commonly stay open; one still running then
// is left to itself, and the thread that waited is free again.
inline constexpr std::chrono::milliseconds kReaderWaitLimit = printing::kPrintStepLimit + std::chrono::seconds(30);

// Arguments after the program, each passed to the reader as one argument.
std::vector<std::string> sumatra_arguments(const std::string& printer, const std::string& pdf);
std::vector<std::string> adobe_arguments(const std::string& printer, const std::string& pdf);

// "exit code: 1"; "exit code: 0xc0000005" when the code's highest bit is set.
std::string reader_exit_status_text(std::uint32_t code);

struct ReaderRun {
    std::optional<std::string> start_error;  // the system's text when the reader did not start
    std::uint32_t exit_code = 0;
    bool left_running = false;  // still running at the wait's limit, and left so
};

// What the flow needs from the system.
struct ReaderHost {
    // The program file's metadata can be read.
    std::function<bool(const std::string& program)> program_exists;
    // Starts the reader with these arguments (no console flag, nothing
    // redirected) and waits for it to end, at most kReaderWaitLimit.
    std::function<ReaderRun(const std::string& program, const std::vector<std::string>& args)> run;
    std::function<void(std::chrono::milliseconds)> pause;
};

// One reader run each; errors: "not found", "Failed to start SumatraPDF: {e}",
// "SumatraPDF exited with status: {status}", and for a reader left running at
// the wait's limit "SumatraPDF did not end within 60 seconds" (Adobe likewise),
// which is logged once and ends the search: that reader may still print.
Status print_pdf_with_sumatra(const ReaderHost& host, const std::string& program, const std::string& printer,
                              const std::string& pdf);
Status print_pdf_with_adobe(const ReaderHost& host, const std::string& program, const std::string& printer,
                            const std::string& pdf);

// "No PDF viewer found (Sumatra/Adobe). Install SumatraPDF or Adobe Reader, or associate a default PDF app."
extern const char* const kNoPdfViewerText;

// The whole run: download, temporary file, readers in order, settle pause,
// deletion, outcome line. Blocking; the print step runs it on the blocking pool.
Status download_and_print_pdf_via_readers(const std::string& printer, const std::string& url, const ReaderHost& host);

// The real host, defined only in the Windows build (pdf_reader_windows.cpp):
// each reader run is waited for at most `wait` (tests give a short one).
ReaderHost system_reader_host(std::chrono::milliseconds wait = kReaderWaitLimit);

// Starts `program` with `args` (windows_command_line) and waits at most
// `limit`; a failed start is "{the system's message} (os error {code})".
// Windows only (reader_process_windows.cpp).
ReaderRun run_reader_process(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit);

}  // namespace mirevale::windows
