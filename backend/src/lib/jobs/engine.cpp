/*
 * Fills a PrintEngine whose members forward straight to the printing functions, each converting
 * results where their types differ.
 */
#include "jobs/engine.h"

#include "printing/drawer.h"
#include "printing/print_step.h"
#include "printing/printers.h"
#include "printing/spooler.h"

namespace mirevale::jobs {

PrintEngine real_print_engine() {
    PrintEngine engine;
    engine.check_availability = [](const std::string& printer) {
        return printing::check_printer_availability(printer);
    };
    // The kind reaches the print step as its text ("pdf", "image", "text" or "none"). Error texts
    // are moved into the StepOutcome. timed_out, like any outcome the switch does not list, ends
    // at the return after the switch.
    engine.run_print_step = [](PayloadKind kind, const std::string& payload, const std::string& printer,
                               std::chrono::milliseconds limit, const printing::StepJournalHooks& hooks) {
        printing::PrintStepResult result =
            printing::process_print_job_limited(std::string(payload_kind_text(kind)), payload, printer, limit, hooks);
        switch (result.outcome) {
            case printing::PrintStepOutcome::printed:
                return StepOutcome::printed();
            case printing::PrintStepOutcome::failed:
                return StepOutcome::failed(std::move(result.error));
            case printing::PrintStepOutcome::unsettled:
                return StepOutcome::unsettled(std::move(result.error));
            case printing::PrintStepOutcome::timed_out:
                break;
        }
        return StepOutcome::timed_out();
    };
    engine.open_drawer = [](const std::string& printer, bool pin) { return printing::open_drawer_sync(printer, pin); };
    engine.list_printers = [] { return printing::list_printers(); };
    engine.spooler_jobs = [](bool finished_too) { return printing::list_spooler_jobs(finished_too); };
    engine.spooler_job_record = [](long number) { return printing::spooler_job_record(number); };
    engine.release_job = [](const std::string& id) { return printing::release_spooler_job(id); };
    engine.cancel_job = [](const std::string& id) { return printing::cancel_spooler_job(id); };
    // Read once, when the engine is built, not at each call.
    engine.spooler_names_jobs = printing::spooler_names_jobs();
    return engine;
}

}  // namespace mirevale::jobs
