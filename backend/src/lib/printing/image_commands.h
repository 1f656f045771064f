// Bodies of the four image printing commands: functions taking the decoded
// arguments and handing the PrintCommandResult reply ({"message", "success":
// true} or {"error", "success": false}, keys in byte order) to `done`. They
// never reject once their arguments are read. A Base64 image is taken by value
// and moved into the task, which holds it once until the job ends (the decode
// counts it in its memory bound).
//
// Where they run: each body starts on a worker thread of the asynchronous
// runtime (register them as asynchronous commands) and returns at once; the
// image work, the download and the print tools run as one task on
// blocking_pool() (support/pools.h), which also judges the outcome and calls
// `done`.
#pragma once

#include <string>

#include "printing/blocking_command.h"

namespace mirevale::printing {

// Command print_image_to_thermal_printer {printerName, base64Image}.
void print_image_to_thermal_printer_command(const std::string& printer_name, std::string base64_image,
                                            ReplyHandler done);

// Command print_image_to_thermal {printerName, pngBase64}; any recognised format, not only PNG.
void print_image_to_thermal_command(const std::string& printer_name, std::string png_base64, ReplyHandler done);

// Command print_image_to_80mm_fast_printer {printerName, base64Image}.
void print_image_to_80mm_fast_printer_command(const std::string& printer_name, std::string base64_image,
                                              ReplyHandler done);

// Command print_image_from_url {printerName, imageUrl}.
void print_image_from_url_command(const std::string& printer_name, const std::string& image_url, ReplyHandler done);

}  // namespace mirevale::printing
