// Every test of the Windows test program under its own time limit: a test
// that would hang (a runner that no longer stops on a refusing sink, say)
// fails with its name instead of holding the whole suite until ctest's limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "windows_test_support.h"

namespace mirevale::wintest {
namespace {

// Long enough for the slowest test at three times its quiet time.
constexpr DWORD kDefaultLimitSeconds = 120;

class TimeLimit : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard lock(mutex_);
        name_ = std::string(test.test_suite_name()) + "." + test.name();
        arm(kDefaultLimitSeconds);
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lock(mutex_);
        disarm();
    }
    void extend(DWORD seconds) {
        std::lock_guard lock(mutex_);
        arm(seconds);
    }

private:
    void arm(DWORD seconds) {
        disarm();
        seconds_ = seconds;
        CreateTimerQueueTimer(&timer_, nullptr, &TimeLimit::expired, this, seconds * 1000, 0, WT_EXECUTEONLYONCE);
    }
    void disarm() {
        // Waits for a callback under way: none runs once this returns.
        if (timer_ != nullptr) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        timer_ = nullptr;
    }
    static void CALLBACK expired(void* self, BOOLEAN) {
        const auto* limit = static_cast<TimeLimit*>(self);
        std::fprintf(stderr, "FAIL: %s did not end within its time limit of %lu s\n", limit->name_.c_str(),
                     static_cast<unsigned long>(limit->seconds_));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }

    std::mutex mutex_;
    std::string name_;
    DWORD seconds_ = 0;
    HANDLE timer_ = nullptr;
};

TimeLimit* registered() {
    // Owned by GoogleTest's listener list once appended.
    static TimeLimit* limit = [] {
        auto* created = new TimeLimit;
        testing::UnitTest::GetInstance()->listeners().Append(created);
        return created;
    }();
    return limit;
}

const bool kRegistered = registered() != nullptr;

}  // namespace

void set_time_limit(std::chrono::seconds limit) { registered()->extend(static_cast<DWORD>(limit.count())); }

}  // namespace mirevale::wintest
