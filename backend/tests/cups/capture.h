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

private:
    std::filesystem::path dir_;
    std::set<std::string> seen_;
};

// A CUPS tool run against the private server in the C locale.
process::Outcome cups_tool(const std::string& program, std::vector<std::string> args);

// Fails the calling test unless the private server is configured.
bool cups_server_ready();

// Files in TMPDIR (which the cups suite points at a folder of its own).
std::vector<std::string> temp_files();

}  // namespace mirevale::testing
