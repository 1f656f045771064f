#include "printing/pdf_print.h"

#include "printing/cancel.h"

namespace mirevale::printing {

http::Request payload_download_request(const std::string& url) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "*/*");
    request.follow_redirects = true;
    request.max_redirects = 10;
    request.head_timeout = std::chrono::seconds(30);
    request.body_timeout = std::chrono::seconds(30);
    request.cancel = current_cancel_flag();
    return request;
}

}  // namespace mirevale::printing
