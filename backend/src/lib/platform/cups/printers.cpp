// CUPS bodies of the printer list, availability and diagnostics (macOS and Linux).
#include "printing/printers.h"

#include "platform/cups/cups_tools.h"
#include "printing/raw_print.h"

namespace mirevale::printing {

Result<std::vector<std::string>> list_printers() {
    const process::Command command = cups::tool("lpstat", {"-p"});
    const process::Outcome outcome = process::run(command);
    if (!outcome.started()) return make_error(*outcome.start_error);
    if (outcome.timed_out) return make_error(cups::timed_out_text(command));
    // The exit status is ignored: with no printer installed lpstat fails and prints nothing.
    return parse_printer_list(outcome.stdout_bytes);
}

Result<bool> check_printer_availability(const std::string& printer) {
    // A name a tool would read as an option ("lpstat -p -l" once answered
    // "available" for every printer) is refused before any tool starts.
    if (!is_acceptable_printer_name(printer)) return false;
    // lpstat answers for a stopped queue as for a ready one: the spooler is
    // asked for the queue's state itself.
    const cups::QueueAnswer answer = cups::ask_queue_state(printer);
    if (answer.kind != cups::QueueAnswer::Kind::answered) return make_error(answer.error);
    return answer.state == QueueState::ready;
}

Result<nlohmann::json> check_printer_sharing(const std::string& printer) {
    nlohmann::json reply = nlohmann::json::object();
    reply["is_shared"] = false;
    reply["message"] = "Sharing check not implemented for this platform";
    reply["printer_name"] = printer;
    return reply;
}

Result<nlohmann::json> get_printer_troubleshooting_info(const std::string& printer) {
    nlohmann::json reply = nlohmann::json::object();
    reply["status"] = "not_supported";
    reply["message"] = "Troubleshooting not implemented for this platform";
    reply["printer_name"] = printer;
    return reply;
}

}  // namespace mirevale::printing
