// The main of every C++ suite. A run whose tests all passed but some were
// skipped ends with status 77, which CTest shows as "Skipped" (never as
// "Passed"), after naming each skipped test with its reason; a failure still
// ends the run with status 1 whatever was skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSkipped = 77;

class SkipCollector : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* result = info.result();
        if (result == nullptr || !result->Skipped()) return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) reason += part.message();
        }
        skipped.push_back(std::string(info.test_suite_name()) + "." + info.name() + ": " +
                          (reason.empty() ? "no reason given" : reason));
    }

    std::vector<std::string> skipped;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto* collector = new SkipCollector;  // owned by the listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(collector);
    const int status = RUN_ALL_TESTS();
    const std::vector<std::string> skipped = collector->skipped;
    for (const std::string& line : skipped) std::fprintf(stderr, "skipped: %s\n", line.c_str());
    if (status != 0) return status;
    return skipped.empty() ? 0 : kSkipped;
}
