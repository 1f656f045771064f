// Suggesting a local printer for each server printer set to direct printing.
// Plain computation on values already fetched: nothing printed or logged.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirevale::printing {

// The elements that are objects whose "printing_choice" is exactly "directPrint", in order.
std::vector<nlohmann::json> filter_direct_print_printers(const std::vector<nlohmann::json>& api_printers);

// PrinterMatch: allLocalOptions, apiPrinter, matchType, suggestedLocalPrinter.
nlohmann::json match_api_printer(const nlohmann::json& api_printer, const std::vector<std::string>& local_printers);

}  // namespace mirevale::printing
