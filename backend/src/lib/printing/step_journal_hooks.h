// What a print step kept in the job journal needs from the print tools: the
// title that names its claim, and the calls that commit each state of the
// spooler job before the step it protects goes on. The jobs side fills them
// in (jobs/job_printing.cpp); the print tools call them.
#pragma once

#include <functional>
#include <string>

namespace mirevale::printing {

// What a journal hook found when it tried to record a step of the job: the
// journal's own answer to the transition.
enum class JournalAnswer {
    applied,   // recorded
    not_ours,  // the claim was replaced: another copy claimed the order anew
    busy,      // the journal stayed locked by another copy: nothing recorded
    refused,   // still our claim, but settled meanwhile (by another copy that
               // took the claim over, or by this run's own settling)
};

struct StepJournalHooks {
    // Given to lp as the job's title, so that the job can be found in the
    // spooler again when lp was ended before it told its request id, and so
    // that a release goes only to a job whose own record bears it.
    std::string title;
    // Called with the request id of the held job before it is released; it
    // commits the id. Only not_ours (or busy: the id is in no journal) has
    // the held job withdrawn: on refused the one who settled the claim
    // answers for the job, which may already be released on its behalf.
    std::function<JournalAnswer(const std::string& request_id)> held;
    // Called once the spooler accepted the release on the job that, asked
    // again, still bears the title; it commits that the job was released. A
    // release the spooler refused, or did not answer in time, is never
    // recorded: the entry stays submitted, and settling finds out from the
    // spooler what became of the job.
    std::function<JournalAnswer(const std::string& request_id)> released;
    // Called when the step's task has ended, also one that was abandoned.
    std::function<void()> finished;
};

}  // namespace mirevale::printing
