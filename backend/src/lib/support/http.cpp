#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "support/result.h"

namespace mirevale::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---- RAII holders -----------------------------------------------------------

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- texts ------------------------------------------------------------------

// The error texts: "<kind>[ for url (<url>)]: <cause>" (see http.h).
constexpr const char* kBuilder = "builder error";
constexpr const char* kSending = "error sending request";
constexpr const char* kRedirect = "error following redirect";
constexpr const char* kBody = "request or response body error";

std::string error_text(const char* kind, const std::string& url, const std::string& cause) {
    std::string out = kind;
    if (!url.empty()) out += " for url (" + url + ")";
    out += ": " + cause;
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// ---- URLs -------------------------------------------------------------------

// What a browser's URL parser does before parsing that curl's does not: drop
// surrounding C0 controls and blanks, remove tabs and line ends, and
// percent-encode blanks, quotes, angle brackets, backticks and non-ASCII bytes
// after the authority (curl refuses a blank in a path).
std::string prepare_url(std::string_view raw) {
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string cleaned;
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    const std::size_t scheme_end = cleaned.find("://");
    std::size_t rest = 0;
    if (scheme_end != std::string::npos) {
        rest = cleaned.find_first_of("/?#", scheme_end + 3);
        if (rest == std::string::npos) return cleaned;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = cleaned.substr(0, rest);
    for (std::size_t i = rest; i < cleaned.size(); ++i) {
        const auto b = static_cast<unsigned char>(cleaned[i]);
        if (b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
    CurlString s(raw);
    return std::string(s.get());
}

struct ParsedUrl {
    Url handle;
    std::string text;  // normalised, as sent and as quoted in errors
    std::string scheme;
    std::string host;
    std::string port;  // with the scheme's default filled in
};

// Parses `input`, resolved against `base` when given. Error: the parser's cause.
Result<ParsedUrl> parse_url(const std::string& input, CURLU* base) {
    ParsedUrl p;
    p.handle.reset(base ? curl_url_dup(base) : curl_url());
    if (!p.handle) return make_error("out of memory");
    const CURLUcode rc = curl_url_set(p.handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
    p.text = url_part(p.handle.get(), CURLUPART_URL);
    p.scheme = url_part(p.handle.get(), CURLUPART_SCHEME);
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    p.host = url_part(p.handle.get(), CURLUPART_HOST);
    p.port = url_part(p.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return p;
}

bool allowed_scheme(const ParsedUrl& u) { return u.scheme == "http" || u.scheme == "https"; }

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
    return a.scheme == b.scheme && equals_ignore_case(a.host, b.host) && a.port == b.port;
}

// ---- one exchange -----------------------------------------------------------

struct Exchange {
    // Set by the callbacks.
    bool head_done = false;
    long status = 0;
    std::vector<Header> headers;
    bool redirect = false;        // a redirect that will be followed
    bool ended_at_head = false;   // the body is not wanted: the transfer was stopped after the head
    bool stopped_by_receiver = false;
    std::string body;
    const std::function<bool(const char*, std::size_t)>* on_body = nullptr;
    bool follow_redirects = false;
    ReadBody read_body = ReadBody::Always;
};

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success_status(long status) { return status >= 200 && status <= 299; }

bool body_wanted(ReadBody read_body, long status) {
    switch (read_body) {
        case ReadBody::Always:
            return true;
        case ReadBody::OnlyForSuccess:
            return is_success_status(status);
        case ReadBody::Never:
            return false;
    }
    return true;
}

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (equals_ignore_case(it->first, name)) return &it->second;
    }
    return nullptr;
}

std::string trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (1xx interim answers come before the final one).
        ex.headers.clear();
        ex.status = 0;
        ex.head_done = false;
        ex.redirect = false;
        const std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
                code = code * 10 + (line[i] - '0');
            }
            ex.status = code;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (ex.status >= 200) {
            ex.head_done = true;
            ex.redirect =
                ex.follow_redirects && is_redirect_status(ex.status) && find_header(ex.headers, "location") != nullptr;
            if (ex.redirect || !body_wanted(ex.read_body, ex.status)) {
                // Ends the transfer here (curl reports a write error): a body
                // that breaks off or stalls must not decide the answer.
                ex.ended_at_head = true;
                return 0;
            }
        }
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        ex.headers.emplace_back(std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    }
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex.on_body != nullptr && *ex.on_body) {
        if (!(*ex.on_body)(data, n)) {
            ex.stopped_by_receiver = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    ex.body.append(data, n);
    return n;
}

struct HopResult {
    CURLcode code = CURLE_OK;
    std::string failure;  // our own cause (time limit, cancel, receiver), else empty
    std::string curl_detail;
};

// Runs one request on `easy` through `multi`, watching the cancel flag and the
// deadlines every few milliseconds.
HopResult run_hop(CURLM* multi, CURL* easy, Exchange& ex, const Request& request, Clock::time_point head_deadline,
                  Clock::time_point total_deadline, Clock::duration body_limit, char* errbuf) {
    HopResult result;
    errbuf[0] = '\0';
    curl_multi_add_handle(multi, easy);
    Clock::time_point body_deadline = Clock::time_point::max();
    bool body_deadline_set = false;
    while (true) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result.code = CURLE_FAILED_INIT;
            result.failure = curl_multi_strerror(mc);
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result.code = msg->data.result;
            }
            break;
        }
        const auto now = Clock::now();
        if (ex.head_done && !body_deadline_set) {
            body_deadline_set = true;
            if (body_limit.count() > 0) body_deadline = now + body_limit;
        }
        if (request.cancel != nullptr && request.cancel->load()) {
            result.code = CURLE_ABORTED_BY_CALLBACK;
            result.failure = "operation cancelled";
            break;
        }
        const auto deadline = std::min(total_deadline, ex.head_done ? body_deadline : head_deadline);
        if (now >= deadline) {
            result.code = CURLE_OPERATION_TIMEDOUT;
            result.failure = "operation timed out";
            break;
        }
        // Short waits keep the cancel flag and the limits exact to a few milliseconds.
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        wait = std::min(wait, std::chrono::milliseconds(20));
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    if (result.failure.empty() && ex.stopped_by_receiver) result.failure = "stopped by the receiver of the body";
    if (result.code != CURLE_OK && result.failure.empty()) {
        result.curl_detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result.code));
    }
    return result;
}

Clock::time_point deadline_after(Clock::time_point start, std::chrono::milliseconds limit) {
    return limit.count() > 0 ? start + limit : Clock::time_point::max();
}

// ---- the steps of send ------------------------------------------------------

// What may change from hop to hop: redirects change the URL, and may turn the
// request into a GET and drop headers.
struct Hop {
    ParsedUrl url;
    std::string method;
    std::optional<std::string> body;
    std::vector<Header> headers;
};

// Checks the request before anything is sent. Error: the whole error text.
Status check_request(const Request& request, const ParsedUrl& url) {
    if (!allowed_scheme(url)) return make_error(error_text(kBuilder, url.text, "URL scheme is not allowed"));
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name)) {
            return make_error(error_text(kBuilder, url.text, "\"" + name + "\" is not a valid header name"));
        }
        if (!is_valid_header_value(value)) {
            // The value itself is not quoted: it may be the key.
            return make_error(
                error_text(kBuilder, url.text, "the value of header " + name + " is not a valid header value"));
        }
    }
    return ok_status();
}

void set_method_and_body(CURL* h, const Hop& hop) {
    if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    } else if (hop.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

// The request's header lines; curl's own Accept: */* stays unless the caller sets one.
Slist header_lines(const std::vector<Header>& headers) {
    Slist list;
    const auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
    if (find_header(headers, "content-type") == nullptr) add("Content-Type:");  // no form type of curl's own
    add("Expect:");
    return list;
}

// Sets up `h` afresh for one hop. The returned header list must outlive the hop.
Slist configure_hop(CURL* h, const Hop& hop, Exchange& ex, char* errbuf) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CURLU, hop.url.handle.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    set_method_and_body(h, hop);
    Slist list = header_lines(hop.headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    return list;
}

// The response of a hop that ends the exchange: its failure, or the answer
// when it is not a redirect to follow. None: follow the redirect.
std::optional<Response> hop_response(const HopResult& result, Exchange& ex, const Hop& hop) {
    const bool ended_as_asked = ex.ended_at_head && result.code == CURLE_WRITE_ERROR && result.failure.empty();
    if (result.code == CURLE_OK || ended_as_asked) {
        if (ex.redirect) return std::nullopt;
        Response response;
        response.status = ex.status;
        response.headers = std::move(ex.headers);
        response.body = std::move(ex.body);
        response.final_url = hop.url.text;
        return response;
    }
    const std::string& cause = result.failure.empty() ? result.curl_detail : result.failure;
    Response response;
    response.final_url = hop.url.text;
    if (ex.head_done && !ex.redirect) {
        response.status = ex.status;
        response.headers = std::move(ex.headers);
        response.body = std::move(ex.body);
        response.error = error_text(kBody, hop.url.text, cause);
    } else {
        response.error = error_text(kSending, hop.url.text, cause);
    }
    return response;
}

// Turns `hop` into the request for the redirect's target. Error: the whole error text.
Status follow_redirect(Hop& hop, const Exchange& ex, const std::string& secret_header) {
    auto next = parse_url(prepare_url(*find_header(ex.headers, "location")), hop.url.handle.get());
    if (!next) return make_error(error_text(kRedirect, hop.url.text, "invalid redirect location: " + next.error()));
    if (!allowed_scheme(next.value())) return make_error(error_text(kRedirect, hop.url.text, "URL scheme is not allowed"));
    if (!same_origin(hop.url, next.value())) {
        // The secret (and the usual credentials) never go to another origin.
        std::erase_if(hop.headers, [&secret_header](const Header& hd) {
            return (!secret_header.empty() && equals_ignore_case(hd.first, secret_header)) ||
                   equals_ignore_case(hd.first, "authorization") || equals_ignore_case(hd.first, "cookie") ||
                   equals_ignore_case(hd.first, "proxy-authorization");
        });
    }
    const bool to_get =
        ex.status == 303 ? hop.method != "HEAD" : (ex.status == 301 || ex.status == 302) && hop.method == "POST";
    if (to_get) {
        hop.method = "GET";
        hop.body.reset();
        std::erase_if(hop.headers, [](const Header& hd) {
            return equals_ignore_case(hd.first, "content-type") || equals_ignore_case(hd.first, "content-length");
        });
    }
    hop.url = std::move(next).value();
    return ok_status();
}

Response failure(std::string error, std::string final_url = "") {
    Response response;
    response.error = std::move(error);
    response.final_url = std::move(final_url);
    return response;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

Response send(const Request& request) {
    global_init_once();
    auto parsed = parse_url(prepare_url(request.url), nullptr);
    if (!parsed) return failure(error_text(kBuilder, "", parsed.error()));
    Hop hop{std::move(parsed).value(), request.method, request.body, request.headers};
    if (auto checked = check_request(request, hop.url); !checked) return failure(checked.error(), hop.url.text);

    const auto start = Clock::now();
    const auto total_deadline = deadline_after(start, request.total_timeout);
    const auto head_deadline = deadline_after(start, request.head_timeout);

    Multi multi(curl_multi_init());
    Easy easy(curl_easy_init());
    if (!multi || !easy) return failure(error_text(kSending, hop.url.text, "out of memory"), hop.url.text);

    char errbuf[CURL_ERROR_SIZE];
    for (long redirects = 0;; ++redirects) {
        if (request.cancel != nullptr && request.cancel->load()) {
            return failure(error_text(kSending, hop.url.text, "operation cancelled"), hop.url.text);
        }
        Exchange ex;
        ex.on_body = request.on_body ? &request.on_body : nullptr;
        ex.follow_redirects = request.follow_redirects;
        ex.read_body = request.read_body;
        const Slist header_list = configure_hop(easy.get(), hop, ex, errbuf);
        const HopResult result =
            run_hop(multi.get(), easy.get(), ex, request, head_deadline, total_deadline, request.body_timeout, errbuf);
        if (auto response = hop_response(result, ex, hop)) return std::move(*response);

        if (redirects >= request.max_redirects) {
            return failure(error_text(kRedirect, hop.url.text, "too many redirects"), hop.url.text);
        }
        if (auto followed = follow_redirect(hop, ex, request.secret_header); !followed) {
            return failure(followed.error(), hop.url.text);
        }
    }
}

namespace {

// The IANA HTTP Status Code Registry (RFC 9110 names); "(Unused)" codes have none.
struct Reason {
    long code;
    std::string_view phrase;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(long status) {
    for (const auto& r : kReasons) {
        if (r.code == status) return r.phrase;
    }
    return "<unknown status code>";
}

std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace mirevale::http
