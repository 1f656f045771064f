/*
 * Sends the cash drawer pulse and the paper cut as raw ESC/POS bytes through the synchronous raw
 * print path, each after a progress line naming the printer and pin.
 */
#include "printing/drawer.h"

#include "printing/escpos.h"
#include "config/output.h"
#include "printing/raw_print.h"

namespace mirevale::printing {

namespace {
const char* pin_text(bool pin) { return pin ? "1" : "2"; }
}  // namespace

Status open_drawer_sync(const std::string& printer, bool pin) {
    print_and_log("Opening cash drawer on printer: " + printer + " (pin: " + pin_text(pin) + ")");
    // true selects m = 1 and false m = 0, so the bytes sent are 1B 70 01 19 FA or 1B 70 00 19 FA.
    const auto pulse = escpos::drawer_pulse(pin ? 0x01 : 0x00);
    return print_raw_data_to_printer_sync(printer, std::vector<std::uint8_t>(pulse.begin(), pulse.end()));
}

Status cut_paper_sync(const std::string& printer, bool pin) {
    print_and_log("Cutting paper on printer: " + printer + " (pin: " + pin_text(pin) + ")");
    // The full cut, as raster prints end; the pin does not change the bytes.
    return print_raw_data_to_printer_sync(printer,
                                          std::vector<std::uint8_t>(escpos::GS_CUT_FULL.begin(), escpos::GS_CUT_FULL.end()));
}

}  // namespace mirevale::printing
