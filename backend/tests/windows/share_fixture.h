// Shared set-up of the share-printing tests: a private temporary folder as
// TMPDIR, an empty log, and a stand-in for cmd that records each copy and the
// file's bytes at the moment of the copy.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "config/log.h"
#include "platform/windows/share.h"

namespace mirevale::windows::test {

class ShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        clear_logs_for_testing();
    }
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Log lines without their time stamp.
    static std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (const std::string& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }

    std::vector<std::string> files_left() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    mirevale::testing::TempDir dir_;

private:
    std::optional<std::string> old_tmpdir_;
};

struct RecordedCopy {
    ShareCopy copy;
    std::string bytes;  // the file's content when cmd would have copied it
};

// Answers every copy with `reply`.
struct FakeCmd {
    process::Outcome reply;
    std::mutex mutex;
    std::vector<RecordedCopy> copies;

    ShareCopyRunner runner() {
        return [this](const ShareCopy& copy) {
            RecordedCopy rec{copy, mirevale::testing::read_file(copy.path)};
            const std::lock_guard<std::mutex> lock(mutex);
            copies.push_back(std::move(rec));
            return reply;
        };
    }
};

inline process::Outcome exited(int code, std::string err = {}, std::string out = {}) {
    process::Outcome o;
    o.exited_normally = true;
    o.exit_code = code;
    o.stderr_bytes = std::move(err);
    o.stdout_bytes = std::move(out);
    return o;
}

inline process::Outcome not_started(std::string error) {
    process::Outcome o;
    o.start_error = std::move(error);
    return o;
}

}  // namespace mirevale::windows::test
