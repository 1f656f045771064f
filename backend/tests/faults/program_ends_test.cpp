// The real program ended in every way a person or the system ends it while its
// page's poll waits on a "done" report that the service holds, or on lp: a
// signal (SIGTERM, SIGINT, SIGHUP), "Quit" from the tray menu, the window
// closed. It
// ends at once (a signal) or with 0 (quit, close), without hanging on the
// poll's thread, and leaves no engine process; then the print service runs
// again on the same configuration and every order is printed exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "../faults_tools/spooler.h"
#include "trial.h"

extern char** environ;

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The live processes (not zombies) of process group `group`.
std::vector<std::string> group_members(pid_t group) {
    std::vector<std::string> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(name + " " + stat.substr(0, close + 1));
    }
    return members;
}

// The program in a process group of its own, with its own HOME and XDG
// folders, ending on the cue file when told to.
class Program {
public:
    Program(const fs::path& home, const fs::path& config_home, const fs::path& cue, const fs::path& output) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string pair = *e;
            env[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        }
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = config_home.string();
        env["XDG_CACHE_HOME"] = (home / "cache").string();
        env["XDG_DATA_HOME"] = (home / "data").string();
        env["MIREVALE_SMOKE_TEST"] = "cue:" + cue.string();
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = (env["QTWEBENGINE_CHROMIUM_FLAGS"] + " --disable-gpu");
        // The sanitizer build: what the program needs beside the test (see CMake).
        // Its print tools inherit the preloaded runtime, and their leaks at exit
        // would fail them: leaks are the start-up smoke test's to check.
        if (const char* preload = std::getenv("MIREVALE_PROGRAM_PRELOAD")) {
            env["LD_PRELOAD"] = preload;
            env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":new_delete_type_mismatch=0:detect_leaks=0";
        }
        std::vector<std::string> pairs;
        for (const auto& [name, value] : env) pairs.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& pair : pairs) envp.push_back(pair.data());
        envp.push_back(nullptr);
        std::string program = MIREVALE_PROGRAM;
        char* argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The signals a desktop session sends, at their defaults whatever this
        // test inherited.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        const int err = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) ADD_FAILURE() << "the program did not start: " << std::strerror(err);
    }
    ~Program() {
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, &status_, 0);
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

struct End {
    const char* name;
    int signal;        // or 0: the word below in the cue file
    const char* word;  // "quit" or "close"
    bool in_lp = false;  // while the print tool runs, rather than while a report stalls
};

TEST(ProgramEnds, EveryEndDuringAStalledReportLeavesEachOrderPrintedOnce) {
    const std::vector<End> ends = {
        {"SIGTERM during a stalled report", SIGTERM, nullptr},
        {"SIGINT during a stalled report", SIGINT, nullptr},
        {"SIGHUP during a stalled report", SIGHUP, nullptr},
        {"Quit from the tray menu during a stalled report", 0, "quit"},
        {"the window closed during a stalled report", 0, "close"},
        {"Quit from the tray menu while lp submits", 0, "quit", true},
        {"SIGTERM while lp submits", SIGTERM, nullptr, true},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        Trial trial(end.name, 2);
        TempDir home;
        const fs::path cue = home.path() / "cue";
        const fs::path output = home.path() / "program.out";
        const nlohmann::json config = {
            {"domainUrl", trial.service().base_url()},
            {"key", "venue-key"},
            {"printerName", "E2E"},
            {"printerMappings", {{"Kitchen", {{"printerName", "E2E"}, {"isThermal", true}}}}},
            {"openDrawerAfterPrint", false},
            {"drawerPin", false},
        };
        write_file(trial.config_dir() / "config.json", config.dump(2));
        if (end.in_lp) {
            set_lp_modes(LpMode::wait, LpMode::pass, "#1#");
        } else {
            trial.service().set_report_fault(ReportFault::stall, 120s);
        }

        Program program(home.path(), trial.config_home(), cue, output);
        // The page starts the print service from the saved set-up by itself.
        ASSERT_TRUE(wait_until(
            [&] { return (end.in_lp ? lp_waiting() : trial.service().report_attempts() > 0) || !program.running(); },
            90s))
            << read_file(output);
        ASSERT_TRUE(program.running()) << read_file(output);
        if (end.signal != 0) {
            ::kill(program.pid(), end.signal);
        } else {
            write_file(cue, end.word);
        }
        // The poll's thread still waits on the report: the end must not.
        ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << "the program did not end\n"
                                                                           << read_file(output);
        const int status = program.status();
        if (end.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == end.signal) << status << "\n" << read_file(output);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(output);
        }
        // The web engine's helpers go with it; an lp it left behind goes on
        // by itself and submits its job, which the next run must settle.
        if (end.in_lp) release_lp();
        EXPECT_TRUE(wait_until([&] { return group_members(program.pid()).empty(); }, 10s))
            << ::testing::PrintToString(group_members(program.pid()));

        trial.settle_and_expect_all_printed_once();
    }
}

}  // namespace
}  // namespace mirevale::testing
