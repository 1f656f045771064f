// Whether the service answers at a URL with a key.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jobs/service.h"
#include "support/result.h"

namespace mirevale::jobs {

// Runs on the worker pool. GET of `domain_url` exactly as given; resolves with
// {success: true} for a 2xx answer and {success: false} for any other, fails
// with the HTTP client's text when no answer came. Prints and logs nothing.
Result<nlohmann::json> test_connection(std::string_view domain_url, std::string_view key,
                                       std::chrono::milliseconds request_limit = kServiceRequestLimit);

}  // namespace mirevale::jobs
