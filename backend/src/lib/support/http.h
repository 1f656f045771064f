// The one HTTP client every request of the program goes through (libcurl
// underneath). Rules that hold for every request:
//  - only http and https, also on redirects; TLS peers are verified;
//  - header values holding control characters (CR, LF, NUL, ...) are refused
//    before anything is sent;
//  - the header named by `secret_header` (the venue key) is never sent to
//    another origin after a redirect;
//  - transport failure and HTTP status are kept apart in the response.
//
// Redirects (when asked for) are followed here hop by hop: 301/302 turn a POST
// into a GET, 303 turns anything but HEAD into a GET, 307/308 keep method and
// body. Besides `secret_header`, Authorization, Cookie and Proxy-Authorization
// are dropped on a change of origin (scheme, host and port).
//
// The URL is prepared as a browser's parser would before it is parsed: C0
// controls and blanks around it are dropped, tabs and line ends removed, and
// blanks, '"', '<', '>', '`' and non-ASCII bytes after the host percent-encoded.
//
// Error texts are one line: "<kind> for url (<url>): <cause>", <url> being the
// normalised URL of the request that failed (for example "http://127.0.0.1:1/").
// Kinds:
//  - "builder error": nothing was sent. Causes: the URL parser's text (then
//    without " for url (...)", e.g. "builder error: Bad scheme"), "URL scheme is
//    not allowed", "the value of header X is not a valid header value" (the
//    value itself is never quoted), "\"X\" is not a valid header name";
//  - "error sending request": no response head arrived. Causes: libcurl's text
//    (e.g. "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect
//    to server", "Could not resolve host: ..."), "operation timed out",
//    "operation cancelled";
//  - "error following redirect": "too many redirects", "URL scheme is not
//    allowed", "invalid redirect location: <parser text>";
//  - "request or response body error": the head arrived (status and headers
//    are set in the response) but the body failed: libcurl's text, "operation
//    timed out", "operation cancelled", "stopped by the receiver of the body".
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

// Which answers' bodies are read. For the others the transfer ends as soon as
// the head has arrived: the response holds the status and headers, no body and
// no error, however the body would have gone on (cut off, stalled, endless).
enum class ReadBody { Always, OnlyForSuccess, Never };

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;

    // Whole exchange, from connecting until the last byte of the body; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // Limits of the payload downloads: until the response's head (redirects
    // included), then again for the body from the moment the head arrived.
    // Zero means none. All limits are checked every few milliseconds.
    std::chrono::milliseconds head_timeout{0};
    std::chrono::milliseconds body_timeout{0};

    bool follow_redirects = false;
    long max_redirects = 10;

    // OnlyForSuccess: a 2xx answer's body only.
    ReadBody read_body = ReadBody::Always;

    // Name of a header that carries a secret; dropped on a redirect to another origin.
    std::string secret_header;

    // Set from another thread to abandon the transfer (checked every few
    // milliseconds while it runs; a flag set before the call sends nothing).
    const std::atomic<bool>* cancel = nullptr;

    // When set, the final response's body is streamed here instead of collected
    // (Response::body stays empty); returning false aborts the transfer.
    std::function<bool(const char* data, std::size_t size)> on_body;
};

struct Response {
    // Empty when a response arrived; otherwise the client's description of the failure.
    std::string error;
    // Non-zero once the final response's head arrived (also when its body then failed).
    long status = 0;
    std::string body;
    std::vector<Header> headers;
    std::string final_url;

    bool transport_ok() const { return error.empty(); }
    // The head arrived but reading the body failed ("request or response body error").
    bool body_failed() const { return !error.empty() && status != 0; }
    bool success() const { return error.empty() && status >= 200 && status <= 299; }
};

Response send(const Request& request);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);
// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

// True when the value may be sent as a header value: no control characters
// (0x00-0x1F except tab, and 0x7F); bytes from 0x80 are allowed (obs-text).
bool is_valid_header_value(std::string_view value);

}  // namespace mirevale::http
