/*
 * Builds a JSON troubleshooting report from two printer checks. troubleshooting_report calls the
 * availability check and then the sharing check, stopping at the first error, and passes both
 * answers to build_troubleshooting_report. That function collects issue and solution strings in
 * two parallel arrays. A report with no issues has the status "ok" and carries no issues,
 * solutions or steps; any issue makes it "issues_found" and attaches the fixed sharing
 * instructions.
 */
#include "platform/windows/troubleshooting_report.h"

namespace mirevale::windows {

namespace {

// Every report with issues gets these same eight steps, whichever issue was found, and they cover
// only sharing and permissions.
const char* const kDetailedSteps[] = {
    "1. Open 'Control Panel' > 'Devices and Printers'",
    "2. Right-click on the printer and select 'Printer properties'",
    "3. Go to 'Sharing' tab",
    "4. Check 'Share this printer' and give it a share name",
    "5. Make sure the share name matches the printer name",
    "6. Go to 'Security' tab and ensure 'Everyone' has 'Print' permissions",
    "7. Click 'Apply' and 'OK'",
    "8. Restart the printer service if needed",
};

}  // namespace

nlohmann::json build_troubleshooting_report(const std::string& printer, bool available, const nlohmann::json& sharing) {
    nlohmann::json issues = nlohmann::json::array();
    nlohmann::json solutions = nlohmann::json::array();
    if (!available) {
        issues.push_back("Printer not found or not available");
        solutions.push_back("Make sure the printer is connected and turned on");
    }
    // Only a sharing object that holds is_shared can add this issue. For example, {"is_shared":
    // false} and {"is_shared": "yes"} both add it, while {} or a non-object sharing value adds
    // nothing.
    if (sharing.is_object() && sharing.contains("is_shared") && sharing["is_shared"] != true) {
        issues.push_back("Printer is not shared");
        solutions.push_back("Enable printer sharing in Control Panel > Devices and Printers");
    }

    nlohmann::json report = nlohmann::json::object();
    report["printer_name"] = printer;
    report["is_available"] = available;
    report["sharing_info"] = sharing;
    // Issues and solutions are pushed in pairs, so checking one array is enough.
    if (issues.empty()) {
        report["status"] = "ok";
        report["message"] = "Printer appears to be properly configured";
        return report;
    }
    report["status"] = "issues_found";
    report["message"] = "Printer configuration issues detected";
    report["issues"] = std::move(issues);
    report["solutions"] = std::move(solutions);
    report["detailed_steps"] = nlohmann::json::array();
    for (const char* step : kDetailedSteps) report["detailed_steps"].push_back(step);
    return report;
}

Result<nlohmann::json> troubleshooting_report(const std::string& printer, const AvailabilityCheck& check_availability,
                                              const SharingCheck& check_sharing) {
    const Result<bool> available = check_availability(printer);
    if (!available) return make_error(available.error());
    const Result<nlohmann::json> sharing = check_sharing(printer);
    if (!sharing) return make_error(sharing.error());
    return build_troubleshooting_report(printer, available.value(), sharing.value());
}

}  // namespace mirevale::windows
