// Stands in for the printer: records every job handed over and answers each
// with the next scripted outcome (success once the script runs out).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "printing/image_print.h"

namespace mirevale::testing {

class Recorder {
public:
    struct Job {
        std::string printer;
        std::vector<std::uint8_t> bytes;
    };

    void fail_next(std::string error) { script_.push_back(make_error(std::move(error))); }

    printing::RawSender sender() {
        return [this](const std::string& printer, const std::vector<std::uint8_t>& bytes) -> Status {
            std::lock_guard lock(mutex_);
            jobs_.push_back({printer, bytes});
            if (script_.empty()) return ok_status();
            Status next = script_.front();
            script_.pop_front();
            return next;
        };
    }

    std::vector<Job> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Job> jobs_;
    std::deque<Status> script_;
};

}  // namespace mirevale::testing
