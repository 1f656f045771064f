#include "jobs/engine.h"

#include "printing/drawer.h"
#include "printing/print_step.h"
#include "printing/printers.h"

namespace mirevale::jobs {

PrintEngine real_print_engine() {
    PrintEngine engine;
    engine.check_availability = [](const std::string& printer) {
        return printing::check_printer_availability(printer);
    };
    engine.run_print_step = [](PayloadKind kind, const std::string& payload, const std::string& printer,
                               std::chrono::milliseconds limit) {
        printing::PrintStepResult result =
            printing::process_print_job_limited(std::string(payload_kind_text(kind)), payload, printer, limit);
        switch (result.outcome) {
            case printing::PrintStepOutcome::printed:
                return StepOutcome::printed();
            case printing::PrintStepOutcome::failed:
                return StepOutcome::failed(std::move(result.error));
            case printing::PrintStepOutcome::timed_out:
                break;
        }
        return StepOutcome::timed_out();
    };
    engine.open_drawer = [](const std::string& printer, bool pin) { return printing::open_drawer_sync(printer, pin); };
    engine.list_printers = [] { return printing::list_printers(); };
    return engine;
}

}  // namespace mirevale::jobs
