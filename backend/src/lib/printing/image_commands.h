// Bodies of the four image printing commands: plain functions taking the
// decoded arguments and returning the PrintCommandResult reply
// ({"message", "success": true} or {"error", "success": false}, keys in byte
// order). They never reject once their arguments are read.
//
// Where they run: each body runs on a worker thread of the asynchronous
// runtime (register them as asynchronous commands); the image work, the
// download and the print tools run as one task on blocking_pool()
// (support/pools.h), which the body waits for.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mirevale::printing {

// Command print_image_to_thermal_printer {printerName, base64Image}.
nlohmann::json print_image_to_thermal_printer_command(const std::string& printer_name, const std::string& base64_image);

// Command print_image_to_thermal {printerName, pngBase64}; any recognised format, not only PNG.
nlohmann::json print_image_to_thermal_command(const std::string& printer_name, const std::string& png_base64);

// Command print_image_to_80mm_fast_printer {printerName, base64Image}.
nlohmann::json print_image_to_80mm_fast_printer_command(const std::string& printer_name,
                                                        const std::string& base64_image);

// Command print_image_from_url {printerName, imageUrl}.
nlohmann::json print_image_from_url_command(const std::string& printer_name, const std::string& image_url);

}  // namespace mirevale::printing
