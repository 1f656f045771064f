/*
 * Checks printer listing and availability against a real CUPS server, plus the fixed diagnostic
 * reports. Listing is run under a German locale, and only after proving that lpstat really answers
 * in German there. Availability is checked for a stopped queue, a rejecting queue, and unknown or
 * option-like names, then again after both queues are restored. Each plain function is compared
 * with its JSON command form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "capture.h"
#include "printing/commands.h"
#include "printing/printers.h"

namespace mirevale::printing {
namespace {

// Linear search; true when `s` appears anywhere in `v`.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // Saves any existing value before overwriting it. Only the pointer to the name is kept, so the
    // name must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // Restores the saved value, or removes the variable if it was unset before.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Printers, ListingParsesUnderAGermanLocale) {
    ASSERT_TRUE(testing::cups_server_ready());
    const ScopedEnv lang("LANG", "de_DE.UTF-8");
    // LC_ALL is set as well as LANG because LC_ALL takes precedence over LANG in the C library.
    const ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
    // The premise: in this locale lpstat answers in German.
    process::Command plain;
    // Runs lpstat directly rather than through list_printers, so the premise is checked separately
    // from the code under test.
    plain.program = "lpstat";
    plain.args = {"-p"};
    plain.timeout = std::chrono::seconds(20);
    const process::Outcome german = process::run(plain);
    ASSERT_TRUE(german.started());
    EXPECT_NE(german.stdout_bytes.find("Drucker"), std::string::npos) << german.stdout_bytes;

    const auto printers = list_printers();
    ASSERT_TRUE(printers.ok()) << printers.error();
    // All four test queues must still be found despite the localized output.
    for (const std::string q : {"POS80", "Kitchen", "Bar", "OfficePDF"}) EXPECT_TRUE(contains(printers.value(), q)) << q;

    const auto reply = list_printers_command();
    ASSERT_TRUE(reply.ok());
    // The command form returns the same names as a JSON array.
    EXPECT_EQ(reply.value(), nlohmann::json(printers.value()));
}

// A queue is available when the spooler would print a job now: a stopped
// (disabled) queue keeps its jobs until someone starts it, a rejecting one
// refuses them.
TEST(Printers, AvailabilityAnswersForQueuesThatWouldPrintNow) {
    ASSERT_TRUE(testing::cups_server_ready());
    // Bar is stopped for the test's scope; stopped() confirms the stop took effect.
    testing::StoppedQueue stopped("Bar");
    ASSERT_TRUE(stopped.stopped());
    ASSERT_TRUE(testing::cups_tool("cupsreject", {"E2E"}).success());
    // The destructor re-accepts E2E even when an ASSERT returns early, so later tests find it
    // accepting.
    struct AcceptAgain {
        ~AcceptAgain() { testing::cups_tool("cupsaccept", {"E2E"}); }
    } accept_again;
    struct Case {
        std::string name;
        bool available;
    };
    // Unknown, empty and option-like names must come back as a plain false, never as an error.
    const std::vector<Case> cases = {
        {"POS80", true}, {"Bar", false}, {"E2E", false},
        {"NoSuchQueue", false}, {"-l", false}, {"", false}, {"-p", false},
    };
    for (const Case& c : cases) {
        const auto r = check_printer_availability(c.name);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r.value(), c.available) << c.name;
        // The command form must give the same answer as a JSON boolean.
        EXPECT_EQ(check_printer_availability_command(c.name).value(), nlohmann::json(c.available)) << c.name;
    }
    // Both queues are restored, then must read as available again.
    ASSERT_TRUE(testing::cups_tool("cupsaccept", {"E2E"}).success());
    ASSERT_TRUE(stopped.start());
    for (const std::string name : {"Bar", "E2E"}) {
        const auto r = check_printer_availability(name);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error();
        EXPECT_TRUE(r.value()) << name << " once started again";
    }
}

TEST(Printers, DiagnosticsAnswerWithFixedReports) {
    // dump() writes object keys in sorted order, so the expected strings list keys alphabetically.
    EXPECT_EQ(check_printer_sharing_command("POS80").value().dump(),
              R"({"is_shared":false,"message":"Sharing check not implemented for this platform","printer_name":"POS80"})");
    // A non-ASCII printer name is echoed unchanged into the report.
    EXPECT_EQ(get_printer_troubleshooting_info_command("Küche").value().dump(),
              R"({"message":"Troubleshooting not implemented for this platform","printer_name":"Küche","status":"not_supported"})");
}

}  // namespace
}  // namespace mirevale::printing
