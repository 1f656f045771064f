// PDF printing: the document is downloaded, stored in a private temporary file
// and rendered by the spooler with page-fitting options.
#pragma once

#include <chrono>
#include <string>

#include "support/http.h"
#include "support/result.h"

namespace mirevale::printing {

// The payload download shared by the PDF and image routes: GET with
// "Accept: */*", up to 10 redirects over http/https only, 30 s to the head and
// 30 s for the body. Honours the current print step's cancel flag.
http::Request payload_download_request(const std::string& url);

// Tests only: shorter head and body limits for the payload downloads (zero
// restores the 30-second defaults).
void set_payload_download_timeouts_for_testing(std::chrono::milliseconds head, std::chrono::milliseconds body);

// Blocks for the download and the whole run of `lp`. Its CUPS body lives in
// platform/cups.
Status download_and_print_pdf_from_url(const std::string& printer, const std::string& url);

}  // namespace mirevale::printing
