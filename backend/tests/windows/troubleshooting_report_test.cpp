// The Windows troubleshooting report: exact JSON and the order of the checks.
#include "platform/windows/troubleshooting_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/sharing_report.h"

namespace mirevale::windows {
namespace {

using nlohmann::json;

// The eight steps as raw JSON array text, spliced into every expected issues_found report; the ok
// reports in the cases below carry no detailed_steps key.
const std::string kDetailedSteps =
    R"(["1. Open 'Control Panel' > 'Devices and Printers'",)"
    R"("2. Right-click on the printer and select 'Printer properties'",)"
    R"("3. Go to 'Sharing' tab",)"
    R"("4. Check 'Share this printer' and give it a share name",)"
    R"("5. Make sure the share name matches the printer name",)"
    R"("6. Go to 'Security' tab and ensure 'Everyone' has 'Print' permissions",)"
    R"("7. Click 'Apply' and 'OK'",)"
    R"("8. Restart the printer service if needed"])";

const std::string kAvailabilityIssue = R"("Printer not found or not available")";
const std::string kAvailabilitySolution = R"("Make sure the printer is connected and turned on")";
const std::string kSharingIssue = R"("Printer is not shared")";
const std::string kSharingSolution = R"("Enable printer sharing in Control Panel > Devices and Printers")";

// Builds the expected dump by hand with keys in alphabetical order, the order nlohmann::json's
// default object dumps them in. `issues` and `solutions` are already comma-joined JSON strings
// placed inside the brackets. The printer name goes through json(...).dump() so its quoting and
// escaping match the report's.
std::string issues_found(bool available, const json& sharing, const std::string& issues, const std::string& solutions,
                         const std::string& printer) {
    // For unavailable and not shared, the joined arguments give "issues":["Printer not found or
    // not available","Printer is not shared"], with availability listed before sharing.
    return R"({"detailed_steps":)" + kDetailedSteps + R"(,"is_available":)" + (available ? "true" : "false") +
           R"(,"issues":[)" + issues + R"(],"message":"Printer configuration issues detected","printer_name":)" +
           json(printer).dump() + R"(,"sharing_info":)" + sharing.dump() + R"(,"solutions":[)" + solutions +
           R"(],"status":"issues_found"})";
}

// The cases show that only a boolean true in is_shared counts as shared: the text "true", the
// number 1 and null each add the sharing issue. A sharing answer with no is_shared member adds
// none.
TEST(TroubleshootingReport, ReportsFromTheTwoAnswers) {
    const json shared = sharing_status("Kitchen", SharingOutcome::Shared);
    const json not_shared = sharing_status("Kitchen", SharingOutcome::NotShared);
    const json query_failed = sharing_status("Kitchen", SharingOutcome::QueryFailed);
    // No is_shared member at all; with availability true, this must still give status ok.
    const json no_member = json::object({{"message", "x"}, {"printer_name", "Kitchen"}});
    const json string_true = json::object({{"is_shared", "true"}, {"printer_name", "Kitchen"}});
    const json number_one = json::object({{"is_shared", 1}, {"printer_name", "Kitchen"}});
    const json null_member = json::object({{"is_shared", nullptr}});
    struct Case {
        std::string label;
        bool available;
        json sharing;
        std::string expected;
    };
    // Each expectation is compared as dumped text rather than as json values, so key order and
    // exact wording are checked too.
    const std::vector<Case> cases = {
        {"available and shared", true, shared,
         R"({"is_available":true,"message":"Printer appears to be properly configured","printer_name":"Kitchen",)"
         R"("sharing_info":{"is_shared":true,"message":"Printer is properly shared","printer_name":"Kitchen",)"
         R"("share_name":"Kitchen"},"status":"ok"})"},
        {"available, not shared", true, not_shared,
         issues_found(true, not_shared, kSharingIssue, kSharingSolution, "Kitchen")},
        {"unavailable, shared", false, shared,
         issues_found(false, shared, kAvailabilityIssue, kAvailabilitySolution, "Kitchen")},
        {"unavailable, not shared", false, not_shared,
         issues_found(false, not_shared, kAvailabilityIssue + "," + kSharingIssue,
                      kAvailabilitySolution + "," + kSharingSolution, "Kitchen")},
        {"query failed counts as not shared", true, query_failed,
         issues_found(true, query_failed, kSharingIssue, kSharingSolution, "Kitchen")},
        {"no is_shared member adds nothing", true, no_member,
         R"({"is_available":true,"message":"Printer appears to be properly configured","printer_name":"Kitchen",)"
         R"("sharing_info":{"message":"x","printer_name":"Kitchen"},"status":"ok"})"},
        {"no is_shared member, unavailable", false, no_member,
         issues_found(false, no_member, kAvailabilityIssue, kAvailabilitySolution, "Kitchen")},
        {"is_shared a text", true, string_true, issues_found(true, string_true, kSharingIssue, kSharingSolution, "Kitchen")},
        {"is_shared a number", true, number_one, issues_found(true, number_one, kSharingIssue, kSharingSolution, "Kitchen")},
        {"is_shared null", true, null_member, issues_found(true, null_member, kSharingIssue, kSharingSolution, "Kitchen")},
    };
    for (const Case& c : cases) {
        // The label is streamed so a failure names its case.
        EXPECT_EQ(build_troubleshooting_report("Kitchen", c.available, c.sharing).dump(), c.expected) << c.label;
    }
}

// items() walks the object in its stored order, so this checks both the key set and its order: an
// ok report has no detailed_steps, issues or solutions.
TEST(TroubleshootingReport, OkReportHasExactlyFiveKeys) {
    const json report = build_troubleshooting_report("Kitchen", true, sharing_status("Kitchen", SharingOutcome::Shared));
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"is_available", "message", "printer_name", "sharing_info", "status"}));
}

// The names each callback received, in order, so the test can check how many calls were made and
// with what.
struct Calls {
    std::vector<std::string> availability;
    std::vector<std::string> sharing;
};

TEST(TroubleshootingReport, RunsAvailabilityThenSharingWithTheNameUnchanged) {
    // The names include an empty one, outer blanks, quotes, brackets and an asterisk. Each must
    // reach both checks and the report exactly as given, neither trimmed nor quoted.
    for (const std::string printer : {"Kitchen", "", "  Front Desk ", "O'Brien [1]*"}) {
        Calls calls;
        const auto report = troubleshooting_report(
            printer,
            [&](const std::string& p) -> Result<bool> {
                calls.availability.push_back(p);
                // An empty sharing list here proves availability was asked first.
                EXPECT_TRUE(calls.sharing.empty());  // availability first
                return true;
            },
            [&](const std::string& p) -> Result<json> {
                calls.sharing.push_back(p);
                return sharing_status(p, SharingOutcome::NotShared);
            });
        ASSERT_TRUE(report.ok()) << printer;
        EXPECT_EQ(calls.availability, std::vector<std::string>{printer});
        EXPECT_EQ(calls.sharing, std::vector<std::string>{printer});
        EXPECT_EQ(report.value()["printer_name"], printer);
        // The sharing answer is stored whole as sharing_info, built from the same name.
        EXPECT_EQ(report.value()["sharing_info"], sharing_status(printer, SharingOutcome::NotShared));
        EXPECT_EQ(report.value()["status"], "issues_found");
    }
}

// An availability error is returned as the report's error, and the sharing check never runs.
TEST(TroubleshootingReport, AvailabilityErrorEndsTheReportBeforeSharing) {
    int sharing_runs = 0;
    const auto report = troubleshooting_report(
        "Kitchen", [](const std::string&) -> Result<bool> { return make_error("program not found"); },
        [&](const std::string& p) -> Result<json> {
            ++sharing_runs;
            return sharing_status(p, SharingOutcome::Shared);
        });
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), "program not found");
    // Zero runs proves the sharing callback was skipped, not merely ignored.
    EXPECT_EQ(sharing_runs, 0);
}

// Availability returns false, yet the sharing error still replaces the whole report. Its text,
// including the "(os error 5)" tail, comes back unchanged.
TEST(TroubleshootingReport, SharingErrorIsPassedOnUnchanged) {
    const auto report = troubleshooting_report(
        "Kitchen", [](const std::string&) -> Result<bool> { return false; },
        [](const std::string&) -> Result<json> { return make_error("Access is denied. (os error 5)"); });
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace mirevale::windows
