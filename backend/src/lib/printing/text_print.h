// Text printing: a plain text wrapped in a short ESC/POS job and handed to the
// print tool, and the fixed test ticket.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "support/result.h"

namespace mirevale::printing {

// ESC @, ESC a 0, ESC ! 0, the text's UTF-8 bytes unchanged, three line feeds, ESC i.
std::vector<std::uint8_t> build_text_job(const std::string& text);

// The test ticket for the given moment, always written in UTC.
std::string compose_test_ticket(std::time_t now);

// Blocks until `lp` has ended. Its CUPS body lives in platform/cups.
Status print_text_to_printer(const std::string& printer, const std::string& text);

}  // namespace mirevale::printing
