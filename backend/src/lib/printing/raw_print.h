// Raw printing: the one road by which finished ESC/POS bytes reach a receipt
// printer. The bytes go to a private temporary file that the print tool
// receives in raw mode, so the spooler passes them to the device untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::printing {

// Blocks until the print tool has ended; no time limit of its own (callers
// that need one impose it around the call). Runs on whatever thread calls it.
Status print_raw_data_to_printer_sync(const std::string& printer, const std::vector<std::uint8_t>& data);

// Printer names reach the print tools as arguments: an empty name, or one that
// a tool would read as an option, is refused before any tool starts.
bool is_acceptable_printer_name(std::string_view printer);

// "Printer '{printer}' is not available or not responding"
std::string printer_not_available_text(const std::string& printer);

}  // namespace mirevale::printing
