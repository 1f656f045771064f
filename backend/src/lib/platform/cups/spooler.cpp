// CUPS body of the spooler questions (macOS and Linux). lpstat shows neither a
// job's title nor a finished job's fate by number, so the listing comes from
// IPP Get-Jobs through ipptool, run like the other tools: as a child with a
// time limit, so that a hung spooler cannot hold the poll.
#include "printing/spooler.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/cups/cups_tools.h"
#include "support/tempfile.h"
#include "support/text.h"

namespace mirevale::printing {

namespace {

// Names this user as the requester, so that the spooler shows the titles of
// our own jobs (a private value for anyone else).
constexpr const char* kGetJobsTest = R"({
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR keyword which-jobs all
  ATTR keyword requested-attributes job-id,job-name,job-state
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-name
  DISPLAY job-state
}
)";

std::string percent_encode_all(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// The scheduler the CUPS tools talk to, as an ipp: URI: CUPS_SERVER (a socket
// path goes percent-encoded into the host), else the local socket, else
// localhost's port 631.
std::string scheduler_uri() {
    std::string server;
    if (const char* env = std::getenv("CUPS_SERVER"); env != nullptr && *env != '\0') {
        server = env;
    } else {
        std::error_code ec;
        for (const char* socket : {"/run/cups/cups.sock", "/var/run/cups/cups.sock", "/private/var/run/cupsd"}) {
            if (std::filesystem::exists(socket, ec)) {
                server = socket;
                break;
            }
        }
    }
    if (server.empty()) return "ipp://localhost/";
    if (server.front() == '/') return "ipp://" + percent_encode_all(server) + "/";
    return "ipp://" + server + "/";
}

}  // namespace

bool spooler_names_jobs() { return true; }

Result<std::vector<SpoolerJob>> list_spooler_jobs() {
    auto test = TempFile::create("spooler_jobs_", ".test", kGetJobsTest);
    if (!test) return make_error("Failed to write temp file: " + test.error());
    const process::Command command = cups::tool("ipptool", {"-c", scheduler_uri(), test.value().path()});
    const process::Outcome outcome = process::run(command);
    if (!outcome.started()) return make_error("Failed to execute ipptool: " + *outcome.start_error);
    if (outcome.timed_out) return make_error(cups::timed_out_text(command));
    if (!outcome.success()) {
        return make_error("ipptool failed: " + outcome.status_text() + " - " +
                          text::decode_utf8_lossy(outcome.stdout_bytes + outcome.stderr_bytes));
    }
    return parse_spooler_listing(outcome.stdout_bytes);
}

Status release_spooler_job(const std::string& request_id) {
    const process::Command command = cups::tool("lp", {"-i", request_id, "-H", "resume"});
    const process::Outcome outcome = process::run(command);
    if (!outcome.started()) return make_error("Failed to execute lp: " + *outcome.start_error);
    if (outcome.timed_out) return make_error(cups::timed_out_text(command));
    if (!outcome.success()) return make_error("lp failed: " + text::decode_utf8_lossy(outcome.stderr_bytes));
    return ok_status();
}

Status cancel_spooler_job(const std::string& request_id) {
    std::string why;
    switch (cups::cancel_job(request_id, why)) {
        case Withdrawal::withdrawn:
            return ok_status();
        case Withdrawal::printed:
            return make_error("job " + request_id + " is already completed");
        default:
            return make_error(why);
    }
}

}  // namespace mirevale::printing
