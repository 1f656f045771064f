#include "faults.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/process.h"

namespace mirevale::testing {

using nlohmann::json;

namespace {

bool run_cups_server_script(const std::string& verb) {
    const char* socket = std::getenv("CUPS_SERVER");
    if (socket == nullptr) return false;
    process::Command command;
    command.program = "bash";
    command.args = {MIREVALE_CUPS_SERVER_SCRIPT, verb, std::filesystem::path(socket).parent_path().string()};
    command.timeout = std::chrono::seconds(30);
    command.capture_output = false;  // cupsd must not hold a pipe of ours open
    return process::run(command).success();
}

}  // namespace

std::vector<json> numbered_orders(int first, int count) {
    std::vector<json> orders;
    for (int n = first; n < first + count; ++n) {
        orders.push_back({{"id", n},
                          {"image_path", "Order #" + std::to_string(n) + "#\n1x Soup"},
                          {"printer", {{"name", "Kitchen"}}}});
    }
    return orders;
}

std::map<int, int> tickets_per_order(CaptureWatch& watch, std::size_t expected, std::chrono::milliseconds limit) {
    const std::regex mark(R"(Order #(\d+)#)");
    std::map<int, int> count;
    for (const CapturedJob& job : watch.next(kFaultsQueue, expected, limit)) {
        std::smatch m;
        if (std::regex_search(job.data, m, mark)) ++count[std::stoi(m[1])];
    }
    return count;
}

bool stop_spooler() { return run_cups_server_script("stop"); }
bool start_spooler() { return run_cups_server_script("start"); }

}  // namespace mirevale::testing
