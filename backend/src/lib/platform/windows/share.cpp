#include "platform/windows/share.h"

#include <optional>

#include "printing/cancel.h"
#include "config/output.h"
#include "support/tempfile.h"
#include "support/text.h"

namespace mirevale::windows {

namespace {

std::optional<std::string_view> unsafe_character(std::string_view operand) {
    for (const char c : operand) {
        switch (c) {
            case '"': return "'\"'";
            case '%': return "'%'";
            case '\r': return "CR";
            case '\n': return "LF";
            case '\0': return "NUL";
            default: break;
        }
    }
    return std::nullopt;
}

std::string quoted(std::string_view operand) {
    std::string out;
    out.reserve(operand.size() + 2);
    out += '"';
    out += operand;
    out += '"';
    return out;
}

}  // namespace

std::string printer_share_path(std::string_view printer) {
    std::string path = "\\\\";
    path += kLoopbackHost;
    path += '\\';
    path += printer;
    return path;
}

std::string copy_display_command(std::string_view path, std::string_view share) {
    return "copy /b " + quoted(path) + " " + quoted(share);
}

std::string copy_command_arguments(std::string_view path, std::string_view share) {
    // The line must not start with a quote: cmd /c would then strip the first
    // and the last quote of the whole line.
    return "/c " + copy_display_command(path, share);
}

Status check_copy_operand(std::string_view what, std::string_view operand) {
    if (const auto c = unsafe_character(operand)) {
        return make_error("Failed to execute copy command: " + std::string(what) + " contains " + std::string(*c) +
                          ", which the command interpreter cannot take literally");
    }
    return ok_status();
}

Result<process::Outcome> copy_to_share(std::string_view prefix, std::string_view bytes, const std::string& printer,
                                       const ShareCopyRunner& run,
                                       const std::function<void(const ShareCopy&)>& before_copy) {
    // Both checks come before anything is written. The file name itself adds
    // only digits, hex and the prefix to the folder's path.
    if (Status s = check_copy_operand("printer name", printer); !s) return make_error(s.error());
    if (Status s = check_copy_operand("temporary file path", temp_directory()); !s) return make_error(s.error());

    auto file = TempFile::create(prefix, ".bin", bytes);
    if (!file) return make_error("Failed to write temp file: " + file.error());

    ShareCopy copy;
    copy.path = file.value().path();
    copy.share_path = printer_share_path(printer);
    if (Status s = check_copy_operand("temporary file path", copy.path); !s) return make_error(s.error());
    copy.arguments = copy_command_arguments(copy.path, copy.share_path);

    if (before_copy) before_copy(copy);
    if (printing::print_step_cancelled()) return make_error(printing::kCancelledText);
    process::Outcome outcome = run(copy);
    return outcome;  // the file goes with `file`, whatever the outcome
}

Status print_raw_via_share(const std::string& printer, std::string_view data, const ShareCopyRunner& run) {
    print_and_log("Printing raw data to printer: " + printer);
    Result<process::Outcome> copied = copy_to_share("thermal_print_", data, printer, run);
    if (!copied) return make_error(copied.error());
    const process::Outcome& outcome = copied.value();
    if (!outcome.started()) return make_error("Failed to execute copy command: " + *outcome.start_error);
    if (outcome.success()) return ok_status();
    return make_error("Print failed: " + text::decode_utf8_lossy(outcome.stderr_bytes));
}

}  // namespace mirevale::windows
