// Access to the private CUPS server's capture queues: each job a queue receives
// is written by the capture backend as <queue>-<job>.data/.args/.type.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace mirevale::testing {

struct CapturedJob {
    std::string queue;
    int id = 0;
    std::string data;
    std::string args;  // argv of the backend, one per line
    std::string type;  // content type, with a line end
};

// Remembers the jobs present at construction; next() waits (bounded) for new ones.
class CaptureWatch {
public:
    CaptureWatch();
    // Waits until `count` new jobs of `queue` are captured or `limit` passes,
    // and returns those found (fewer on a time-out), in job order.
    std::vector<CapturedJob> next(const std::string& queue, std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The new jobs of `queue` so far, without waiting.
    std::vector<CapturedJob> now(const std::string& queue);
    // Prints a marker job on `queue` behind everything submitted so far and
    // waits (bounded by `limit`) until it is captured. A queue hands its jobs
    // to the backend one at a time in order, so the new jobs returned, those
    // captured before the marker, are all that the queue will ever print of
    // what was submitted before. Fails the calling test when the marker does
    // not arrive. The marker itself is left out here and from later calls.
    std::vector<CapturedJob> settled(const std::string& queue,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::filesystem::path dir_;
    std::set<std::string> seen_;
    std::set<int> markers_;
};

// A PDF job as the driver queue's backend received it: the document inside
// the driver's PJL envelope, and what pdfinfo reads from that document.
struct PrintedPdf {
    std::string problem;  // empty when the capture holds a whole PDF in its envelope
    std::string document;
    int pages = 0;
    // Width and height of each page's MediaBox, in points.
    std::vector<std::pair<double, double>> media;
};
PrintedPdf read_printed_pdf(const std::string& captured);

// A CUPS tool run against the private server in the C locale.
process::Outcome cups_tool(const std::string& program, std::vector<std::string> args);

// Stops a queue of the private server (cupsdisable) and starts it again
// (cupsenable) at start() or at the end of its life at the latest, so that a
// failing test leaves no stopped queue behind for the next one.
class StoppedQueue {
public:
    explicit StoppedQueue(std::string queue);
    ~StoppedQueue();
    StoppedQueue(const StoppedQueue&) = delete;
    StoppedQueue& operator=(const StoppedQueue&) = delete;
    // Whether cupsdisable succeeded.
    bool stopped() const { return stopped_; }
    // Starts the queue again; whether cupsenable succeeded.
    bool start();

private:
    std::string queue_;
    bool stopped_ = false;
};

// Fails the calling test unless the private server is configured.
bool cups_server_ready();

// Files in the folder of the suite's own that TMPDIR points at. Fails the
// calling test when that folder is not in place (so "no file left" can never
// pass by looking at nothing).
std::vector<std::string> temp_files();

}  // namespace mirevale::testing
