// Turns a reply body into text the way the service's replies are read: by the
// charset that the Content-Type names (UTF-8 when it names none or one we do
// not know), a leading byte order mark overriding it, undecodable bytes
// replaced with U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "support/http.h"

namespace mirevale::jobs {

std::string decode_body_text(std::string_view body, std::string_view content_type);
std::string response_text(const http::Response& response);

}  // namespace mirevale::jobs
