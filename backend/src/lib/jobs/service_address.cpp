/*
 * Normalises a service address so that different spellings of one service compare equal. It strips
 * trailing slashes, then splits the text into scheme, optional userinfo, host, port and the rest.
 * The scheme and host are lowered, loopback names fold to localhost, and a default port is
 * dropped. Text without "://" comes back with only its trailing slashes removed.
 */
#include "jobs/service_address.h"

#include <cctype>

namespace mirevale::jobs {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string canonical_service(std::string_view address) {
    std::string text(address);
    while (!text.empty() && text.back() == '/') text.pop_back();
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return text;
    const std::string scheme = lower(text.substr(0, scheme_end));
    const std::size_t authority_start = scheme_end + 3;
    // The authority ends at the first "/", "?" or "#"; everything from there on is kept exactly as
    // written.
    const std::size_t path_start = text.find_first_of("/?#", authority_start);
    std::string authority = text.substr(authority_start, path_start == std::string::npos ? std::string::npos
                                                                                         : path_start - authority_start);
    const std::string rest = path_start == std::string::npos ? std::string() : text.substr(path_start);
    std::string userinfo;
    // rfind takes the last "@", so everything before it stays in the userinfo, unchanged and not
    // lowered.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        userinfo = authority.substr(0, at + 1);
        authority = authority.substr(at + 1);
    }
    std::string host = authority;
    std::string port;
    // A bracketed IPv6 host keeps its brackets so that "[::1]" can match the loopback check; only
    // a ":" right after "]" starts a port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close != std::string::npos) {
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    host = lower(host);
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost" || host == "localhost.") host = "localhost";
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + userinfo + host + (port.empty() ? "" : ":" + port) + rest;
}

}  // namespace mirevale::jobs
