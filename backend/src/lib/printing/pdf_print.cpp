#include "printing/pdf_print.h"

#include <atomic>

#include "printing/cancel.h"

namespace mirevale::printing {

namespace {
std::atomic<long long> g_head_ms{0};
std::atomic<long long> g_body_ms{0};
constexpr std::chrono::milliseconds kDefaultPayloadLimit{30'000};

std::chrono::milliseconds limit_or_default(const std::atomic<long long>& override_ms) {
    const long long ms = override_ms.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultPayloadLimit;
}
}  // namespace

void set_payload_download_timeouts_for_testing(std::chrono::milliseconds head, std::chrono::milliseconds body) {
    g_head_ms = head.count();
    g_body_ms = body.count();
}

http::Request payload_download_request(const std::string& url) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "*/*");
    request.follow_redirects = true;
    request.max_redirects = 10;
    request.head_timeout = limit_or_default(g_head_ms);
    request.body_timeout = limit_or_default(g_body_ms);
    request.cancel = current_cancel_flag();
    return request;
}

}  // namespace mirevale::printing
