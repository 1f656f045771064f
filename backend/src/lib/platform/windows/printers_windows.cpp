// Windows bodies of the printer list, availability and diagnostics: each starts
// one PowerShell query and hands its outcome to the pure readers
// (powershell_queries, sharing_report, troubleshooting_report). Not built on
// the Linux machine that tests the readers.
#include "printing/printers.h"

#include "platform/windows/powershell_queries.h"
#include "platform/windows/sharing_report.h"
#include "platform/windows/troubleshooting_report.h"
#include "support/process.h"

namespace mirevale::printing {

Result<std::vector<std::string>> list_printers() {
    return windows::printer_names_from_outcome(
        process::run(windows::powershell_command(windows::list_printers_script())));
}

Result<bool> check_printer_availability(const std::string& printer) {
    return windows::availability_from_outcome(
        printer, process::run(windows::powershell_command(windows::availability_script(printer))));
}

Result<nlohmann::json> check_printer_sharing(const std::string& printer) {
    return windows::sharing_from_outcome(printer,
                                         process::run(windows::powershell_command(windows::sharing_script(printer))));
}

Result<nlohmann::json> get_printer_troubleshooting_info(const std::string& printer) {
    return windows::troubleshooting_report(printer, check_printer_availability, check_printer_sharing);
}

}  // namespace mirevale::printing
