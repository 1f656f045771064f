/*
 * Fetches the service's printer list, keeps the entries that filter_direct_print_printers lets
 * through, asks the print engine for the local printer names, and pairs each kept printer with
 * match_api_printer's suggestion. Only a missing answer or an unreadable body fails the call. A
 * non-2xx status resolves as {success: false}, and a local list that cannot be read counts as no
 * local printers.
 */
#include "jobs/server_printers.h"

#include "jobs/body_text.h"
#include "config/output.h"
#include "printing/matching.h"
#include "support/http.h"

namespace mirevale::jobs {

using nlohmann::json;

Result<json> fetch_printers(std::string_view domain_url, std::string_view key, const PrintEngine& engine,
                            std::chrono::milliseconds request_limit) {
    print_line("fetch_printers command called!");
    const std::string url = service_base(domain_url) + "/api/printer-details";
    print_line("Calling API: " + url);

    http::Request request = service_request("GET", url, key, request_limit);
    // A refusal is told by its status alone, whatever its body does.
    request.read_body = http::ReadBody::OnlyForSuccess;
    http::Response response = http::send(request);
    // Status 0 is taken as no HTTP answer at all, so the client's error text is passed on as the
    // failure.
    if (response.status == 0) return Error{response.error};
    if (response.status < 200 || response.status > 299) return json{{"success", false}};
    print_line("API response status: " + http::status_text(response.status));

    // A body that broke off is a failed read, reported like a body that is not JSON.
    Result<json> read =
        response.body_failed() ? Result<json>(Error{response.error}) : parse_service_json(response_text(response));
    if (!read) {
        print_line("Error parsing JSON: " + read.error());
        return Error{read.error()};
    }
    const json& parsed = read.value();
    print_line("API printers: " + parsed.dump(-1, ' ', false, json::error_handler_t::replace));

    std::vector<json> api_printers;
    // A body that is valid JSON but not an array leaves this list empty, so the call still
    // succeeds, with no printers.
    if (parsed.is_array()) api_printers.assign(parsed.begin(), parsed.end());
    std::vector<json> kept = printing::filter_direct_print_printers(api_printers);

    Result<std::vector<std::string>> listed = engine.list_printers();
    // A failed local listing is not an error here: matching then runs against an empty list of
    // local names.
    std::vector<std::string> locals = listed ? std::move(listed).value() : std::vector<std::string>{};

    json matches = json::array();
    for (const json& printer : kept) matches.push_back(printing::match_api_printer(printer, locals));

    return json{
        {"localPrinters", locals}, {"mappedPrinters", std::move(matches)}, {"printers", kept}, {"success", true}};
}

// The engine is built on the first call and shared by later ones; C++ makes that one-time
// initialisation of a function-local static thread-safe.
Result<json> fetch_printers(std::string_view domain_url, std::string_view key) {
    static const PrintEngine engine = real_print_engine();
    return fetch_printers(domain_url, key, engine);
}

}  // namespace mirevale::jobs
