/*
 * Tests the in-memory log queue. add_log appends a message prefixed with a bracketed RFC 3339 UTC
 * stamp, and get_latest_logs returns the newest lines oldest first without changing the queue.
 * Each test clears the queue before and after running. message_of validates the stamp and strips
 * it, so assertions compare only the message.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/log.h"

namespace mirevale {
namespace {

class LogTest : public ::testing::Test {
protected:
    // The queue is shared process-wide, so clearing in both hooks stops lines from leaking between
    // tests.
    void SetUp() override { clear_logs_for_testing(); }
    void TearDown() override { clear_logs_for_testing(); }
};

// "[" + RFC 3339 UTC time with +00:00 and 0, 3, 6 or 9 fraction digits + "] " + message.
bool is_stamp(std::string_view s) {
    // Each 'd' must be a digit, and every other character must match literally.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    // A stamp needs at least 19 + 6 = 25 characters, which keeps the substr of the last six
    // characters below in range.
    if (s.size() < kShape.size() + 6) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
    }
    std::string_view rest = s.substr(kShape.size());
    if (rest.substr(rest.size() - 6) != "+00:00") return false;
    rest.remove_suffix(6);
    if (rest.empty()) return true;
    if (rest.front() != '.') return false;
    rest.remove_prefix(1);
    // Only whole milli-, micro- or nanosecond fractions are accepted; two fraction digits, for
    // example, fail.
    if (rest.size() != 3 && rest.size() != 6 && rest.size() != 9) return false;
    for (char c : rest) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string message_of(const std::string& line) {
    const auto close = line.find("] ");
    if (line.empty() || line.front() != '[' || close == std::string::npos ||
        !is_stamp(std::string_view(line).substr(1, close - 1))) {
        // A bad line becomes a tagged string rather than an assertion, so the EXPECT_EQ that
        // follows shows the whole line.
        return "<malformed: " + line + ">";
    }
    return line.substr(close + 2);
}

TEST_F(LogTest, EmptyBeforeAnyLine) { EXPECT_TRUE(get_latest_logs().empty()); }

TEST_F(LogTest, KeepsTheNewest200OldestFirst) {
    for (int total : {200, 201, 450}) {
        SCOPED_TRACE(total);
        clear_logs_for_testing();
        for (int i = 1; i <= total; ++i) add_log("line " + std::to_string(i));
        const auto lines = get_latest_logs();
        ASSERT_EQ(lines.size(), 200u);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(message_of(lines[k]), "line " + std::to_string(total - 200 + 1 + static_cast<int>(k)));
        }
    }
}

TEST_F(LogTest, MessageIsKeptUnchangedAsOneLine) {
    add_log("first\nsecond\r\n");
    add_log("");
    add_log("  ✅ padded  ");
    const auto lines = get_latest_logs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(message_of(lines[0]), "first\nsecond\r\n");
    EXPECT_EQ(message_of(lines[1]), "");
    // An empty message still leaves the "] " separator, so the line ends in a space.
    EXPECT_EQ(lines[1].back(), ' ');
    EXPECT_EQ(message_of(lines[2]), "  ✅ padded  ");
    // Reading does not change the queue.
    EXPECT_EQ(get_latest_logs(), lines);
}

// Four threads write 100 lines each, 400 in all, and the queue must be full at kLogCapacity
// afterwards.
TEST_F(LogTest, WritersOnManyThreadsKeepTheirOwnOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) add_log(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = get_latest_logs();
    ASSERT_EQ(lines.size(), kLogCapacity);
    std::vector<int> last(kThreads, -1);
    for (const auto& line : lines) {
        const std::string msg = message_of(line);
        const auto colon = msg.find(':');
        ASSERT_NE(colon, std::string::npos) << msg;
        const int t = std::stoi(msg.substr(0, colon));
        const int i = std::stoi(msg.substr(colon + 1));
        // Only each thread's own indices must increase. Lines from different threads may
        // interleave freely, and older lines dropped by the queue do not break the ascending
        // order.
        EXPECT_GT(i, last[static_cast<std::size_t>(t)]);
        last[static_cast<std::size_t>(t)] = i;
    }
}

}  // namespace
}  // namespace mirevale
