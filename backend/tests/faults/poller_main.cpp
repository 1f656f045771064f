// TEST ONLY. The print service as the program's page drives it, in a process of
// its own that a trial can kill at any moment and start again: poll, wait, poll
// again, with the real print engine and the configuration in --config-home.
//
//   mirevale_fault_poller --config-home DIR --service URL --key KEY
//       --progress FILE --stop FILE [--every MS] [--request-limit MS]
//       [--print-limit MS] [--tool-limit MS] [--print-tool-limit MS]
//       [--withdrawal-grace MS] [--claim-margin MS] [--clock-offset S]
//
// --clock-offset sets the poller's wall clock S seconds ahead (behind when
// negative), as on a machine whose clock is set wrong.
//
// Each poll appends "poll-start N" and then "poll-end N <outcome>" to the
// progress file (one write per line, so a reader never sees half a line).
// Before each poll the stop file is looked for; once it exists the poller ends
// with 0 between two polls, never in the middle of one, the way the program
// ends (no static destructors).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "jobs/poll.h"
#include "printing/tool_limits.h"
#include "support/time.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

void append_line(const std::string& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string outcome_text(const mirevale::Result<nlohmann::json>& result) {
    if (!result.ok()) return "error: " + result.error();
    const nlohmann::json& reply = result.value();
    std::string text = reply.contains("message") ? reply["message"].get<std::string>()
                                                 : "status " + reply.value("status", nlohmann::json(0)).dump();
    // What the page's red box would be given about another user's journal.
    if (reply.contains("journal_owner")) text += " journal_owner " + reply["journal_owner"].dump();
    return text;
}

int usage(const char* why) {
    std::fprintf(stderr, "mirevale_fault_poller: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* required : {"--config-home", "--service", "--key", "--progress", "--stop"}) {
        if (!args.count(required)) return usage("missing argument");
    }
    auto ms = [&](const char* name, milliseconds fallback) {
        return args.count(name) ? milliseconds(std::stoll(args[name])) : fallback;
    };

    // A trial whose test process was killed (a test time-out) must not leave
    // its poller polling for the rest of the run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return usage("the trial that started this poller has ended");

    // Before any thread exists: the configuration folder is found from it.
    ::setenv("XDG_CONFIG_HOME", args["--config-home"].c_str(), 1);

    mirevale::printing::ToolLimits limits = mirevale::printing::tool_limits();
    limits.tool = ms("--tool-limit", limits.tool);
    limits.print_tool = ms("--print-tool-limit", limits.print_tool);
    limits.withdrawal_grace = ms("--withdrawal-grace", limits.withdrawal_grace);
    limits.claim_margin = ms("--claim-margin", limits.claim_margin);
    mirevale::printing::set_tool_limits(limits);
    if (args.count("--clock-offset")) mirevale::set_clock_offset_for_testing(std::stoll(args["--clock-offset"]));

    mirevale::jobs::PollOptions options{mirevale::jobs::real_print_engine(),
                                        ms("--request-limit", mirevale::jobs::kServiceRequestLimit),
                                        ms("--print-limit", mirevale::jobs::kPrintStepLimit)};
    const milliseconds every = ms("--every", 3000ms);
    const std::string& progress = args["--progress"];
    append_line(progress, "started " + std::to_string(::getpid()));
    for (int n = 1;; ++n) {
        if (std::filesystem::exists(args["--stop"])) {
            append_line(progress, "stopped");
            // As the program ends: without static destructors (see run.cpp).
            std::fflush(nullptr);
            std::_Exit(0);
        }
        append_line(progress, "poll-start " + std::to_string(n));
        const auto result = mirevale::jobs::poll_print_jobs(args["--service"], args["--key"], options);
        std::fflush(stdout);
        append_line(progress, "poll-end " + std::to_string(n) + " " + outcome_text(result));
        std::this_thread::sleep_for(every);
    }
}
