/*
 * Sets up, once for the whole test run, a private CUPS server under a new temporary folder and an
 * lp script placed first on PATH, and lets tests steer that script through files in a control
 * folder. A global gtest environment starts cupsd through the script named by
 * MIREVALE_CUPS_SERVER_SCRIPT, records its pid and exports the variables that lp and the script
 * read. On teardown it resumes cupsd, stops it and deletes the folder. set_lp_modes writes the
 * mode, marker, once and release-skip files that each lp call reads when it starts, and the query
 * functions read back the flag files the script leaves behind. The spooler helpers read cupsd.pid
 * again on each call, so they follow a cupsd started again by restart_spooler.
 */
#include "spooler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../cups/capture.h"
#include "common/temp_dir.h"

namespace mirevale::testing {

namespace fs = std::filesystem;

namespace {

// An argument equal to "resume" makes the call a releasing one; any other call is submitting. The
// mode comes from control/submit or control/release, and a missing file gives an empty mode, which
// reaches the default branch and runs the real lp. With release-skip holding 2, the first two
// releasing calls write back 1 and then 0 and pass, and the third takes the release mode. The
// marker is searched for in the last argument, the printed file. The call that consumes "once"
// keeps its own mode, because it has already read it. Every branch calls /usr/bin/lp by absolute
// path, so the script never runs itself again.
const char* const kStandInLp = R"sh(#!/bin/bash
# Stand-in lp: every call goes to the real lp, held back on cue. The files in
# $CONTROL name the mode of submitting and releasing calls; a submitting call
# is held only when its file holds the text in $CONTROL/marker (if any). With
# $CONTROL/once present, the first call held back turns both modes to pass.
# $CONTROL/release-skip holds how many releasing calls pass before the mode
# applies.
control="$MIREVALE_FAULT_LP_CONTROL"
phase=submit
for a in "$@"; do [ "$a" = resume ] && phase=release; done
mode=$(cat "$control/$phase" 2>/dev/null)
if [ "$phase" = release ]; then
  skip=$(cat "$control/release-skip" 2>/dev/null)
  if [ "${skip:-0}" -gt 0 ]; then
    echo $((skip - 1)) > "$control/release-skip"
    mode=pass
  fi
fi
if [ "$phase" = submit ] && [ -s "$control/marker" ]; then
  grep -qF -- "$(cat "$control/marker")" "${@: -1}" || mode=pass
fi
if [ "$mode" != pass ] && [ -e "$control/once" ]; then
  echo pass > "$control/submit"; echo pass > "$control/release"; rm -f "$control/once"
fi
case "$mode" in
  wait)
    : > "$control/waiting"
    while [ ! -e "$control/go" ]; do sleep 0.02; done
    /usr/bin/lp "$@"
    status=$?
    : > "$control/waited"
    exit $status ;;
  linger)
    /usr/bin/lp "$@"
    exec sleep 600 ;;
  freeze)
    kill -STOP "$(cat "$MIREVALE_FAULT_CUPSD_PIDFILE")"
    exec /usr/bin/lp "$@" ;;
  kill_spooler)
    /usr/bin/lp "$@"
    status=$?
    kill -KILL "$(cat "$MIREVALE_FAULT_CUPSD_PIDFILE")"
    : > "$control/spooler-killed"
    exit $status ;;
  fail_after)
    /usr/bin/lp "$@"
    echo "lp: stand-in failure after the call took effect" >&2
    exit 1 ;;
  kill_caller)
    /usr/bin/lp "$@"
    status=$?
    kill -KILL "$PPID"
    exit $status ;;
  kill_spooler_wait)
    out=$(/usr/bin/lp "$@")
    status=$?
    printf '%s\n' "$out"
    printf '%s\n' "$out" > "$control/submitted"
    kill -KILL "$(cat "$MIREVALE_FAULT_CUPSD_PIDFILE")"
    : > "$control/spooler-killed"
    : > "$control/waiting"
    while [ ! -e "$control/go" ]; do sleep 0.02; done
    exit $status ;;
  kill_caller_first)
    kill -KILL "$PPID"
    exit 1 ;;
  kill_spooler_first_wait)
    kill -KILL "$(cat "$MIREVALE_FAULT_CUPSD_PIDFILE")"
    : > "$control/spooler-killed"
    : > "$control/waiting"
    while [ ! -e "$control/go" ]; do sleep 0.02; done
    /usr/bin/lp "$@"
    status=$?
    : > "$control/waited"
    exit $status ;;
  stop_caller)
    /usr/bin/lp "$@"
    status=$?
    kill -STOP "$PPID"
    exit $status ;;
  *) exec /usr/bin/lp "$@" ;;
esac
)sh";

// State shared by the environment and the free functions: the temporary root, its control folder,
// and the cupsd pid read at start. The pid stays 0 until SetUp reads it, and TearDown signals only
// a positive pid.
struct Paths {
    fs::path root;
    fs::path control;
    pid_t cupsd = 0;
};

// A function-local static is built on its first call, so it already exists when the environment
// registered at namespace scope first uses it.
Paths& setup() {
    static Paths s;
    return s;
}

// `conf`: lines for cupsd.conf as cups-server.sh takes them; nothing: the
// suite's own (MIREVALE_CUPSD_CONF as the suite was started with).
int run_script(const std::string& verb, const std::optional<std::string>& conf = std::nullopt) {
    // Without the variable the result is -1, which SetUp's comparison with 0 reports as a failed
    // start.
    const char* script = std::getenv("MIREVALE_CUPS_SERVER_SCRIPT");
    if (script == nullptr) return -1;
    // conf is put in single quotes so the shell passes it as one value. For example, "Listen x"
    // gives "MIREVALE_CUPSD_CONF='Listen x' bash '<script>' start '<root>/cups' >/dev/null 2>&1".
    // std::system returns the wait status, which is 0 only when the script exits 0.
    const std::string settings = conf ? "MIREVALE_CUPSD_CONF='" + *conf + "' " : std::string();
    const std::string command = settings + "bash '" + std::string(script) + "' " + verb + " '" +
                                (setup().root / "cups").string() + "' >/dev/null 2>&1";
    return std::system(command.c_str());
}

// Reads the pid file on every call rather than Paths::cupsd, so the result tracks a restarted
// cupsd. A missing file, or text that is not a number, gives 0.
pid_t cupsd_pid() {
    std::error_code ec;
    const fs::path file = setup().root / "cups" / "cupsd.pid";
    if (!fs::exists(file, ec)) return 0;
    try {
        return static_cast<pid_t>(std::stoi(read_file(file)));
    } catch (const std::exception&) {
        return 0;
    }
}

// /proc/<pid>/stat reads "pid (comm) state ...". The state is taken two characters after the last
// ')', because comm may itself contain ')' or spaces. For "1234 (cupsd) S 1", close is 11 and
// stat[13] is 'S', so the process is alive. 'Z' counts as gone, because a killed cupsd that has
// not been reaped still has a stat entry. An unreadable file also counts as gone.
bool alive(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    const std::size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void write(const fs::path& file, const std::string& text) { write_file(file, text); }

// The returned words must match the case labels in the lp script. pass gives "pass", which the
// script handles in its default branch by running the real lp.
const char* mode_text(LpMode mode) {
    switch (mode) {
        case LpMode::wait: return "wait";
        case LpMode::linger: return "linger";
        case LpMode::freeze: return "freeze";
        case LpMode::fail_after: return "fail_after";
        case LpMode::kill_caller: return "kill_caller";
        case LpMode::kill_spooler: return "kill_spooler";
        case LpMode::kill_caller_first: return "kill_caller_first";
        case LpMode::kill_spooler_wait: return "kill_spooler_wait";
        case LpMode::stop_caller: return "stop_caller";
        case LpMode::kill_spooler_first_wait: return "kill_spooler_first_wait";
        case LpMode::pass: break;
    }
    return "pass";
}

// Done before any test runs, while the process has a single thread: setenv is
// not safe once others read the environment.
class PrivateSpooler : public ::testing::Environment {
public:
    // mkdtemp replaces the XXXXXX in pattern in place, so afterwards pattern names the created
    // folder. The script is written and made executable (owner rwx, group rx) before cupsd starts.
    // The environment is set only after the start, because the pid comes from the file that start
    // writes.
    void SetUp() override {
        char pattern[] = "/tmp/mvf.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Paths& s = setup();
        s.root = pattern;
        s.control = s.root / "control";
        fs::create_directories(s.control);
        fs::create_directories(s.root / "bin");
        write(s.root / "bin" / "lp", kStandInLp);
        fs::permissions(s.root / "bin" / "lp", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

        ASSERT_EQ(run_script("start"), 0) << "the private cupsd did not start";
        s.cupsd = std::stoi(read_file(s.root / "cups" / "cupsd.pid"));
        ::setenv("CUPS_SERVER", (s.root / "cups" / "cups.sock").c_str(), 1);
        ::setenv("MIREVALE_CAPTURE_DIR", (s.root / "cups" / "capture").c_str(), 1);
        ::setenv("MIREVALE_FAULT_LP_CONTROL", s.control.c_str(), 1);
        ::setenv("MIREVALE_FAULT_CUPSD_PIDFILE", (s.root / "cups" / "cupsd.pid").c_str(), 1);
        // bin goes first so that lp found by name resolves to the script. An unset PATH falls back
        // to /usr/bin:/bin.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((s.root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }

    // SIGCONT comes first so that a cupsd left stopped by freeze_spooler or by the freeze mode is
    // running when the stop script acts on it. Errors from remove_all are ignored.
    void TearDown() override {
        Paths& s = setup();
        if (s.cupsd > 0) ::kill(s.cupsd, SIGCONT);
        run_script("stop");
        std::error_code ec;
        fs::remove_all(s.root, ec);
    }
};

// gtest takes ownership of the environment. It runs SetUp before the first test and TearDown after
// the last one.
[[maybe_unused]] ::testing::Environment* const kPrivateSpooler =
    ::testing::AddGlobalTestEnvironment(new PrivateSpooler);

}  // namespace

// The flag files are removed first, so lp_waiting, held_lp_finished, spooler_killed_by_lp and
// held_back_submit_output report only calls made after this one. Removing "go" makes wait-style
// modes block again until release_lp. An empty marker leaves the file empty, and the script then
// applies the submit mode to every submitting call. The once file is written empty, because the
// script only checks that it exists.
void set_lp_modes(LpMode submit, LpMode release, const std::string& marker, bool once, int releases_passed) {
    const fs::path& control = setup().control;
    std::error_code ec;
    fs::remove(control / "go", ec);
    fs::remove(control / "once", ec);
    fs::remove(control / "waiting", ec);
    fs::remove(control / "waited", ec);
    fs::remove(control / "spooler-killed", ec);
    fs::remove(control / "submitted", ec);
    write(control / "submit", mode_text(submit));
    write(control / "release", mode_text(release));
    write(control / "marker", marker);
    write(control / "release-skip", std::to_string(releases_passed));
    if (once) write(control / "once", "");
}

// "go" stays in place until the next set_lp_modes, so any later call in a waiting mode passes
// straight through its loop.
void release_lp() { write(setup().control / "go", ""); }

bool lp_waiting() { return fs::exists(setup().control / "waiting"); }

bool held_lp_finished() { return fs::exists(setup().control / "waited"); }

void freeze_spooler() { ::kill(cupsd_pid(), SIGSTOP); }
// Sends the signal only when the pid file yields a positive pid.
void thaw_spooler() {
    if (const pid_t pid = cupsd_pid(); pid > 0) ::kill(pid, SIGCONT);
}

bool spooler_killed_by_lp() { return fs::exists(setup().control / "spooler-killed"); }

// Empty until a kill_spooler_wait call has written the file, which happens after the real lp
// returns and before cupsd is killed.
std::string held_back_submit_output() {
    std::error_code ec;
    const fs::path file = setup().control / "submitted";
    return fs::exists(file, ec) ? read_file(file) : std::string();
}

// Checks every 10 ms, up to 500 times (about 5 s). Returns false without a pid, or when the
// process is still alive after that.
bool kill_spooler() {
    const pid_t pid = cupsd_pid();
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

// Resumes any stopped cupsd before the start script runs. The new pid is stored in Paths::cupsd so
// that TearDown signals the new process. The result reflects only the script's exit status.
bool restart_spooler(const std::optional<std::string>& conf) {
    thaw_spooler();
    const bool started = run_script("start", conf) == 0;
    setup().cupsd = cupsd_pid();
    return started;
}

// Calls /usr/bin/lp directly, bypassing the script on PATH, so no mode applies to the marker. The
// watch is made before lp runs. The capture is then checked every 20 ms, up to 1000 times (about
// 20 s), for a job whose data equals text exactly. Each call overwrites the same marker.txt under
// the root.
bool print_marker(const std::string& queue, const std::string& text) {
    CaptureWatch watch;
    const fs::path file = setup().root / "marker.txt";
    write(file, text);
    process::Command lp;
    lp.program = "/usr/bin/lp";
    lp.args = {"-d", queue, file.string()};
    lp.timeout = std::chrono::seconds(20);
    if (!process::run(lp).success()) return false;
    for (int i = 0; i < 1000; ++i) {
        for (const CapturedJob& job : watch.now(queue)) {
            if (job.data == text) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace mirevale::testing
