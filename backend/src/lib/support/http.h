// The one HTTP client every request of the program goes through (libcurl
// underneath). Rules that hold for every request:
//  - only http and https, also on redirects; TLS peers are verified;
//  - header values holding control characters (CR, LF, NUL, ...) are refused
//    before anything is sent;
//  - the header named by `secret_header` (the venue key) is never sent to
//    another origin after a redirect;
//  - transport failure and HTTP status are kept apart in the response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevale::http {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;

    // Whole exchange, from connecting until the last byte of the body; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // Limits of the payload downloads: until the response's head, then again
    // for the body. Zero means none.
    std::chrono::milliseconds head_timeout{0};
    std::chrono::milliseconds body_timeout{0};

    bool follow_redirects = false;
    long max_redirects = 10;

    // Name of a header that carries a secret; dropped on a redirect to another origin.
    std::string secret_header;

    // Set from another thread to abandon the transfer (checked while it runs).
    const std::atomic<bool>* cancel = nullptr;

    // When set, the body is streamed here instead of collected; returning false aborts.
    std::function<bool(const char* data, std::size_t size)> on_body;
};

struct Response {
    // Empty when a response arrived; otherwise the client's description of the failure.
    std::string error;
    long status = 0;
    std::string body;
    std::vector<Header> headers;
    std::string final_url;

    bool transport_ok() const { return error.empty(); }
    bool success() const { return error.empty() && status >= 200 && status <= 299; }
};

Response send(const Request& request);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);
// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

// True when the value may be sent as a header value (no control characters).
bool is_valid_header_value(std::string_view value);

}  // namespace mirevale::http
