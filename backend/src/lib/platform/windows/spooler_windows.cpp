// Windows body of the spooler questions. Jobs go to the printer through a copy
// to its share, which names no spooler job: there is no request id and no
// title to ask about, so every question is answered with "cannot tell".
#include "printing/spooler.h"

namespace mirevale::printing {

namespace {
const char* const kNoSpoolerQuery = "The Windows print share names no spooler job that could be asked about";
}  // namespace

bool spooler_names_jobs() { return false; }

Result<std::vector<SpoolerJob>> list_spooler_jobs(bool) { return make_error(kNoSpoolerQuery); }
Result<std::optional<SpoolerJob>> spooler_job_record(long) { return make_error(kNoSpoolerQuery); }
Status release_spooler_job(const std::string&) { return make_error(kNoSpoolerQuery); }
Status cancel_spooler_job(const std::string&) { return make_error(kNoSpoolerQuery); }

}  // namespace mirevale::printing
