#include "platform/windows/text_share.h"

#include <initializer_list>

#include "config/log.h"
#include "config/output.h"
#include "printing/text_print.h"
#include "support/text.h"

namespace mirevale::windows {

namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

std::string without_blanks(const std::string& printer) {
    std::string out;
    for (const char c : printer) {
        if (c != ' ') out += c;
    }
    return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::string sharing_explanation(const std::string& printer) {
    return join_lines({
        "PRINTER SHARING ERROR: The network name cannot be found.",
        "",
        "This means the printer '" + printer + "' is not properly shared on the network.",
        "",
        "TO FIX THIS:",
        "1. Open 'Control Panel' > 'Devices and Printers'",
        "2. Right-click on '" + printer + "' and select 'Printer properties'",
        "3. Go to 'Sharing' tab",
        "4. Check 'Share this printer' and give it a share name",
        "5. Make sure the share name matches: '" + printer + "'",
        "6. Click 'Apply' and 'OK'",
        "7. Restart the printer service if needed",
        "",
        "Current share path: " + printer_share_path(printer),
        "Expected share name: " + printer,
    });
}

std::string access_explanation(const std::string& printer) {
    return join_lines({
        "PRINTER ACCESS ERROR: Access is denied.",
        "",
        "This means the printer '" + printer + "' is shared but you don't have permission to access it.",
        "",
        "TO FIX THIS:",
        "1. Open 'Control Panel' > 'Devices and Printers'",
        "2. Right-click on '" + printer + "' and select 'Printer properties'",
        "3. Go to 'Security' tab",
        "4. Make sure 'Everyone' has 'Print' permissions",
        "5. If not, click 'Edit' and add 'Everyone' with 'Print' permissions",
        "6. Click 'Apply' and 'OK'",
        "",
        "Current share path: " + printer_share_path(printer),
    });
}

std::string path_explanation(const std::string& printer) {
    const std::string simple = without_blanks(printer);
    return join_lines({
        "PRINTER PATH ERROR: The specified path is invalid.",
        "",
        "This means the printer share name '" + printer + "' contains invalid characters.",
        "",
        "TO FIX THIS:",
        "1. Open 'Control Panel' > 'Devices and Printers'",
        "2. Right-click on '" + printer + "' and select 'Printer properties'",
        "3. Go to 'Sharing' tab",
        "4. Change the share name to something simple like '" + simple + "'",
        "5. Avoid spaces and special characters in the share name",
        "6. Click 'Apply' and 'OK'",
        "",
        "Current share path: " + printer_share_path(printer),
        "Recommended share name: " + simple,
    });
}

ShareFailure classify_share_failure(const std::string& printer, std::string_view error_output,
                                    std::string_view standard_output) {
    const std::string err = text::trim_unicode_whitespace(text::decode_utf8_lossy(error_output));
    const std::string out = text::trim_unicode_whitespace(text::decode_utf8_lossy(standard_output));
    if (contains(err, "The network name cannot be found") || contains(err, "network name cannot be found")) {
        return {"SHARING_ERROR:", sharing_explanation(printer)};
    }
    if (contains(err, "Access is denied") || contains(err, "access is denied")) {
        return {"ACCESS_ERROR:", access_explanation(printer)};
    }
    if (contains(err, "The specified path is invalid") || contains(err, "path is invalid")) {
        return {"PATH_ERROR:", path_explanation(printer)};
    }
    return {"", "Print failed. Stderr: " + err + ", Stdout: " + out};
}

std::string explain_share_print_error(const std::string& printer, std::string_view error_output,
                                      std::string_view standard_output) {
    ShareFailure failure = classify_share_failure(printer, error_output, standard_output);
    print_and_log("❌ " + failure.explanation);
    return failure.marker + failure.explanation;
}

Status print_text_via_share(const std::string& printer, const std::string& content, const ShareCopyRunner& run) {
    const std::string length = "Content length: " + std::to_string(content.size());
    print_line("Printing to printer: " + printer);
    print_line(length);
    add_log("Printing to printer: " + printer);
    add_log(length);

    const std::vector<std::uint8_t> frame = printing::build_text_job(content);
    Result<process::Outcome> copied = copy_to_share(
        "print_", std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), printer, run,
        [](const ShareCopy& copy) {
            print_and_log("Running command: " + copy_display_command(copy.path, copy.share_path));
        });
    if (!copied) return make_error(copied.error());
    const process::Outcome& outcome = copied.value();
    if (!outcome.started()) return make_error("Failed to execute copy command: " + *outcome.start_error);
    if (outcome.success()) {
        print_and_log("✅ Windows print completed successfully");
        return ok_status();
    }
    return make_error(explain_share_print_error(printer, outcome.stderr_bytes, outcome.stdout_bytes));
}

}  // namespace mirevale::windows
