/*
 * Wraps each job function in guarded, so that an exception becomes a rejection instead of leaving
 * the command.
 */
#include "jobs/commands.h"

#include <exception>

#include "jobs/connection_test.h"
#include "jobs/poll.h"
#include "jobs/server_printers.h"

namespace mirevale::jobs {

namespace {

// Catches a standard exception as an Error with its what() text. Anything else becomes "unexpected
// failure".
template <typename F>
Result<nlohmann::json> guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"unexpected failure"};
    }
}

}  // namespace

Result<nlohmann::json> poll_print_jobs_command(const std::string& domain_url, const std::string& key) {
    return guarded([&] { return poll_print_jobs(domain_url, key); });
}

Result<nlohmann::json> fetch_printers_command(const std::string& domain_url, const std::string& key) {
    return guarded([&] { return fetch_printers(domain_url, key); });
}

// config_path is accepted and ignored; only the URL and the key reach test_connection.
Result<nlohmann::json> test_connection_command(const std::string& domain_url, const std::string& key,
                                               const std::string& /*config_path*/) {
    return guarded([&] { return test_connection(domain_url, key); });
}

}  // namespace mirevale::jobs
