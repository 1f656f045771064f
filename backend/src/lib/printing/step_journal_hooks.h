// What a print step kept in the job journal needs from the print tools: the
// title that names its claim, and the calls that commit each state of the
// spooler job before the step it protects goes on. The jobs side fills them
// in (jobs/job_printing.cpp); the print tools call them.
#pragma once

#include <functional>
#include <string>

namespace mirevale::printing {

struct StepJournalHooks {
    // Given to lp as the job's title, so that the job can be found in the
    // spooler again when lp was ended before it told its request id.
    std::string title;
    // Called with the request id of the held job before it is released; it
    // commits the id. False: the claim is no longer ours (another copy took it
    // over), and the held job is withdrawn instead of released.
    std::function<bool(const std::string& request_id)> held;
    // Called right before the release is sent; it commits that a release was
    // sent. A held job that leaves the spooler without one never printed (it
    // was cancelled, or its hold timed out), one released may have. False:
    // the claim is no longer ours, and the held job is withdrawn.
    std::function<bool(const std::string& request_id)> releasing;
    // Called when the release failed while the spooler could not be reached
    // at all: it never got the release (a spooler that crashed while taking
    // it lost the job with it), so the job is taken for never released.
    std::function<void(const std::string& request_id)> release_unsent;
    // Called when the step's task has ended, also one that was abandoned.
    std::function<void()> finished;
};

}  // namespace mirevale::printing
