#include "jobs/connection_test.h"

#include "support/http.h"

namespace mirevale::jobs {

Result<nlohmann::json> test_connection(std::string_view domain_url, std::string_view key,
                                       std::chrono::milliseconds request_limit) {
    http::Request request = service_request("GET", std::string(domain_url), key, request_limit);
    // Only the status matters: a body that breaks off or stalls changes nothing.
    request.read_body = http::ReadBody::Never;
    http::Response response = http::send(request);
    if (!response.transport_ok()) return Error{response.error};
    return nlohmann::json{{"success", response.success()}};
}

}  // namespace mirevale::jobs
