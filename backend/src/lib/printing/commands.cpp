/*
 * Bodies of the printing commands: each logs a progress line, calls one printing routine and wraps
 * the outcome as a success or failure reply. Synchronous commands return the reply directly. The
 * cut and drawer commands hand their texts to run_blocking_command and reply later through the
 * handler. Errors that reject a command come back as a Result error, while print failures become
 * ordinary failure replies.
 */
#include "printing/commands.h"

#include <chrono>
#include <ctime>

#include "printing/batch.h"
#include "printing/blocking_command.h"
#include "printing/drawer.h"
#include "config/output.h"
#include "printing/printers.h"
#include "printing/raw_print.h"
#include "printing/text_print.h"

namespace mirevale::printing {

// nlohmann::json objects keep keys sorted, so the serialised reply reads message, then success,
// whatever order they are set in.
nlohmann::json print_success_reply(const std::string& message) {
    nlohmann::json reply = nlohmann::json::object();
    reply["message"] = message;
    reply["success"] = true;
    return reply;
}

nlohmann::json print_failure_reply(const std::string& error) {
    nlohmann::json reply = nlohmann::json::object();
    reply["error"] = error;
    reply["success"] = false;
    return reply;
}

namespace {

// true shows as "1" and false as "2", the same labels drawer.cpp prints.
const char* pin_text(bool pin) { return pin ? "1" : "2"; }

}  // namespace

nlohmann::json test_print_command(const std::string& printer_name) {
    print_and_log("Running test print on printer: " + printer_name);
    const std::string ticket = compose_test_ticket(std::time(nullptr));
    // Blocks the calling worker thread until the text print returns.
    const Status status = print_text_to_printer(printer_name, ticket);
    if (status) {
        print_and_log("✅ Test print completed successfully");
        return print_success_reply("Test print completed successfully");
    }
    print_and_log("❌ Test print failed: " + status.error());
    return print_failure_reply(status.error());
}

Result<nlohmann::json> test_batched_print_command(const std::string& printer_name, const nlohmann::json& jobs) {
    print_and_log("🧪 Testing batched print on printer: " + printer_name);
    // An availability error, or a false answer, rejects the command before any ticket is built, so
    // no failure reply is sent in those cases.
    const Result<bool> available = check_printer_availability(printer_name);
    if (!available) return make_error(available.error());
    if (!available.value()) return make_error("Printer '" + printer_name + "' is not available");

    std::vector<BatchedJob> batch;
    std::size_t n = 0;
    // Each array element becomes a text job with a numbered body such as "Test job 2 content"; the
    // element supplies only the optional id header. A non-array gives an empty batch, which still
    // prints the setup bytes, feeds and cut.
    if (jobs.is_array()) {
        for (const nlohmann::json& element : jobs) {
            ++n;
            batch.push_back(BatchedJob{"Test job " + std::to_string(n) + " content", element, "text"});
        }
    }
    Result<std::vector<std::uint8_t>> ticket = create_batched_print_command(batch);
    // An error from building the ticket is carried into status, so both failure paths share the
    // reply below.
    Status status = ticket ? print_raw_data_to_printer_sync(printer_name, ticket.value()) : Status(make_error(ticket.error()));
    if (status) {
        print_and_log("✅ Batched print test completed successfully!");
        nlohmann::json reply = nlohmann::json::object();
        // Counts every array element, e.g. three elements give 3, whether or not they carried an
        // id.
        reply["jobs_processed"] = batch.size();
        reply["message"] = "Batched print test completed on printer " + printer_name;
        reply["success"] = true;
        return reply;
    }
    print_and_log("❌ Batched print test failed: " + status.error());
    return print_failure_reply(status.error());
}

nlohmann::json clear_printer_jobs_command(const std::string& printer_name) {
    print_and_log("🧹 Clearing print jobs for printer: " + printer_name);
    const Status status = clear_stuck_print_jobs(printer_name);
    // No progress line is printed for the outcome; the success message names the printer.
    if (status) return print_success_reply("Successfully cleared print jobs for printer " + printer_name);
    return print_failure_reply(status.error());
}

void cut_paper_command(const std::string& printer_name, bool pin_value, ReplyHandler done) {
    print_and_log("Cutting paper on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
    // The lambda copies printer_name and pin_value, because the work runs on the pool after this
    // function has returned. The five strings fill BlockingCommandTexts in field order.
    run_blocking_command([printer_name, pin_value] { return cut_paper_sync(printer_name, pin_value); },
                         {"✅ Paper cut successfully on printer: " + printer_name,
                          "Paper cut successfully on printer " + printer_name, "❌ Failed to cut paper on printer: ",
                          "❌ Paper cut task failed: ", "Paper cut task failed: "},
                         std::move(done));
}

void open_drawer_command(const std::string& printer_name, bool pin_value, ReplyHandler done) {
    print_and_log("Opening cash drawer on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
    // The progress line printed here is printed again inside open_drawer_sync, so the drawer pin
    // shows twice in the log.
    run_blocking_command([printer_name, pin_value] { return open_drawer_sync(printer_name, pin_value); },
                         {"✅ Cash drawer opened successfully on printer: " + printer_name,
                          "Cash drawer opened successfully on printer " + printer_name,
                          "❌ Failed to open cash drawer on printer: ", "❌ Cash drawer task failed: ",
                          "Cash drawer task failed: "},
                         std::move(done));
}

Result<nlohmann::json> list_printers_command() {
    Result<std::vector<std::string>> printers = list_printers();
    if (!printers) return make_error(printers.error());
    // The vector becomes a JSON array of strings; an empty list gives [].
    return nlohmann::json(printers.value());
}

Result<nlohmann::json> check_printer_availability_command(const std::string& printer_name) {
    const Result<bool> available = check_printer_availability(printer_name);
    if (!available) return make_error(available.error());
    // The reply is a bare JSON boolean, not a message/success object.
    return nlohmann::json(available.value());
}

Result<nlohmann::json> check_printer_sharing_command(const std::string& printer_name) {
    return check_printer_sharing(printer_name);
}

Result<nlohmann::json> get_printer_troubleshooting_info_command(const std::string& printer_name) {
    return get_printer_troubleshooting_info(printer_name);
}

}  // namespace mirevale::printing
