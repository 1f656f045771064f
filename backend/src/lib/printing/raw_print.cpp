/*
 * Refuses printer names a print tool would read as options and builds the shared not-available
 * error text.
 */
#include "printing/raw_print.h"

namespace mirevale::printing {

bool is_acceptable_printer_name(std::string_view printer) { return !printer.empty() && printer.front() != '-'; }

std::string printer_not_available_text(const std::string& printer) {
    return "Printer '" + printer + "' is not available or not responding";
}

}  // namespace mirevale::printing
