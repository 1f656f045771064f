// The suite's own CUPS server and stand-in lp, set up once for the whole run
// by a global test environment: CUPS_SERVER and MIREVALE_CAPTURE_DIR point at
// a private cupsd, and PATH starts with a folder whose lp passes every call on
// to the real lp, held back on cue.
#pragma once

#include <optional>
#include <string>

namespace mirevale::testing {

// How the stand-in treats one kind of lp call: the call that submits a job, or
// the one that releases it ("lp -i ID -H resume").
enum class LpMode {
    pass,     // runs the real lp at once
    wait,     // waits until release_lp(), then runs the real lp
    linger,   // runs the real lp, then hangs (its request id is already out)
    freeze,   // stops the spooler (SIGSTOP), then runs the real lp
    fail_after,   // runs the real lp, then exits 1 although the call took effect
    kill_caller,  // runs the real lp, then kills its caller with SIGKILL
    kill_spooler,  // runs the real lp, then kills the private cupsd with SIGKILL
    kill_caller_first,  // kills its caller with SIGKILL before the real lp could run
    kill_spooler_wait,  // runs the real lp, kills cupsd with SIGKILL, then waits as `wait`
    stop_caller,        // runs the real lp, then stops its caller (SIGSTOP)
    kill_spooler_first_wait,  // kills cupsd with SIGKILL, waits as `wait`, then runs the real lp
};

// Sets the stand-in's mode for submitting calls whose file holds `marker` (all
// submitting calls when empty) and for releasing calls. With `once`, only the
// first call that would not pass gets its mode; every later call passes. The
// first `releases_passed` releasing calls pass whatever the mode.
void set_lp_modes(LpMode submit, LpMode release, const std::string& marker = {}, bool once = false,
                  int releases_passed = 0);
// Lets every waiting call go on (also later ones, until set_lp_modes).
void release_lp();
// Whether a call has been held back since the last set_lp_modes, and whether
// such a call has since run the real lp to its end.
bool lp_waiting();
bool held_lp_finished();

// Stops (SIGSTOP) and resumes (SIGCONT) the private cupsd.
void freeze_spooler();
void thaw_spooler();

// Whether a call in kill_spooler mode has killed cupsd since set_lp_modes.
bool spooler_killed_by_lp();
// What the real lp said to the call in kill_spooler_wait mode ("" before it).
std::string held_back_submit_output();
// Kills the private cupsd with SIGKILL, as a crash would, and waits until it is gone.
bool kill_spooler();
// Starts the private cupsd again (after a kill, or SIGTERM first), with the
// suite's queues, and with `conf` (cups-server.sh's MIREVALE_CUPSD_CONF) in
// place of the suite's own settings when given.
bool restart_spooler(const std::optional<std::string>& conf = std::nullopt);

// Sends `text` with the real lp to `queue` and waits (bounded) until the queue
// captured it: every job sent before it on that queue has then been handled.
bool print_marker(const std::string& queue, const std::string& text);

}  // namespace mirevale::testing
