// Bodies of the printing commands: plain functions taking decoded arguments and
// returning the reply (PrintCommandResult objects, keys in byte order). A
// Result's error rejects the command with that text. The comment beside each
// says where the registry must run it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "printing/blocking_command.h"
#include "support/result.h"

namespace mirevale::printing {

// {"message": ..., "success": true} / {"error": ..., "success": false}
nlohmann::json print_success_reply(const std::string& message);
nlohmann::json print_failure_reply(const std::string& error);

// Worker thread (asynchronous command); the print runs on that same thread.
nlohmann::json test_print_command(const std::string& printer_name);

// Worker thread. Rejected when the availability check fails or says false.
// `jobs` must be an array (the registry checks the type).
Result<nlohmann::json> test_batched_print_command(const std::string& printer_name, const nlohmann::json& jobs);

// Worker thread; `cancel` runs on that same thread.
nlohmann::json clear_printer_jobs_command(const std::string& printer_name);

// Start on a worker thread and return at once: the printer work runs on the
// blocking pool, which hands the reply to `done`.
void cut_paper_command(const std::string& printer_name, bool pin_value, ReplyHandler done);
void open_drawer_command(const std::string& printer_name, bool pin_value, ReplyHandler done);

// Synchronous commands. They run lpstat (or, on Windows, PowerShell), so the
// registry runs them off the UI thread, in the order of the main thread's calls.
Result<nlohmann::json> list_printers_command();
Result<nlohmann::json> check_printer_availability_command(const std::string& printer_name);
Result<nlohmann::json> check_printer_sharing_command(const std::string& printer_name);
Result<nlohmann::json> get_printer_troubleshooting_info_command(const std::string& printer_name);

}  // namespace mirevale::printing
