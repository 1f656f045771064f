// Windows body of text printing.
#include "platform/windows/text_share.h"
#include "printing/text_print.h"

namespace mirevale::printing {

Status print_text_to_printer(const std::string& printer, const std::string& text) {
    return windows::print_text_via_share(printer, text, &windows::run_share_copy);
}

}  // namespace mirevale::printing
