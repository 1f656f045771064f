// The temporary print files on Windows, with the cases of the POSIX suite
// (backend/tests/support/tempfile_test.cpp) in their Windows form: the folder
// comes from TMP through GetTempPathW and is joined with a backslash.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tempfile.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using wintest::entries_in;
using wintest::from_utf8;
using wintest::read_file;
using wintest::ScopedEnv;
using wintest::TempDir;

long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(TempFileWindows, NameKeepsPrefixSecondsAndExtensionAndBytesAreUnchanged) {
    TempDir dir;
    ScopedEnv tmp(L"TMP", dir.text());
    // Line ends and a NUL: the file is written in binary mode, never translated.
    const std::string bytes("\x1B\x40\0data\nline\r\nend\x1A", 20);
    const long long before = now_secs();
    auto file = TempFile::create("thermal_print_", ".bin", bytes);
    const long long after = now_secs();
    ASSERT_TRUE(file.ok()) << file.error();
    const std::string& path = file.value().path();

    // "{dir}\thermal_print_{secs}_{unique hex}.bin"
    const std::string head = dir.text() + "\\thermal_print_";
    ASSERT_EQ(path.rfind(head, 0), 0u) << path;
    ASSERT_GT(path.size(), head.size() + 4);
    ASSERT_EQ(path.substr(path.size() - 4), ".bin") << path;
    const std::string middle = path.substr(head.size(), path.size() - head.size() - 4);
    const std::size_t underscore = middle.find('_');
    ASSERT_NE(underscore, std::string::npos) << path;
    const std::string digits = middle.substr(0, underscore);
    const std::string unique = middle.substr(underscore + 1);
    ASSERT_FALSE(digits.empty());
    ASSERT_FALSE(unique.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << path;
    EXPECT_EQ(unique.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
    const long long secs = std::stoll(digits);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);

    EXPECT_EQ(read_file(from_utf8(path)), bytes);
    // Not read-only, so that it can always be removed again.
    const DWORD attributes = GetFileAttributesW(from_utf8(path).wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(TempFileWindows, RemovedWhenTheHandleGoesAndMovesKeepIt) {
    TempDir dir;
    ScopedEnv tmp(L"TMP", dir.text());
    std::string path;
    {
        auto file = TempFile::create("print_", ".txt", "hello");
        ASSERT_TRUE(file.ok()) << file.error();
        TempFile moved = std::move(file).value();
        path = moved.path();
        EXPECT_TRUE(fs::exists(from_utf8(path)));
        TempFile again = std::move(moved);
        EXPECT_TRUE(fs::exists(from_utf8(path)));
        EXPECT_EQ(again.path(), path);

        // Assigning over a handle removes the file it held.
        auto other = TempFile::create("print_", ".txt", "other");
        ASSERT_TRUE(other.ok()) << other.error();
        const std::string other_path = other.value().path();
        other.value() = std::move(again);
        EXPECT_FALSE(fs::exists(from_utf8(other_path)));
        EXPECT_TRUE(fs::exists(from_utf8(path)));
        EXPECT_EQ(other.value().path(), path);
    }
    EXPECT_FALSE(fs::exists(from_utf8(path)));
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

// Print jobs of several threads at once: every file is created exclusively, so
// none is shared or overwritten, and each holds its own bytes.
TEST(TempFileWindows, ManyFilesAtOnceNeverShareAName) {
    TempDir dir;
    ScopedEnv tmp(L"TMP", dir.text());
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::vector<TempFile>> made(kThreads);
    std::vector<std::string> errors(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &made, &errors] {
                for (int i = 0; i < kEach; ++i) {
                    auto f = TempFile::create("temp_print_", ".pdf", std::to_string(t) + ":" + std::to_string(i));
                    if (!f.ok()) {
                        errors[t] = f.error();
                        return;
                    }
                    made[t].push_back(std::move(f).value());
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    std::set<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(errors[t], "");
        ASSERT_EQ(made[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            paths.insert(made[t][i].path());
            EXPECT_EQ(read_file(from_utf8(made[t][i].path())), std::to_string(t) + ":" + std::to_string(i));
        }
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(entries_in(dir.path()), static_cast<std::size_t>(kThreads * kEach));
    made.clear();
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(TempFileWindows, DirectoryChoiceAndJoining) {
    TempDir dir;
    const std::string plain = dir.text();
    const std::string non_ascii = plain + "\\K\xC3\xBC\x63he Kasse \xE2\x82\xAC";
    fs::create_directories(from_utf8(non_ascii));
    struct Case {
        std::string tmp;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {plain, plain},
        // A trailing separator is dropped, so the join has one backslash.
        {plain + "\\", plain},
        {non_ascii, non_ascii},
        {non_ascii + "\\", non_ascii},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmp);
        ScopedEnv tmp(L"TMP", c.tmp);
        EXPECT_EQ(temp_directory(), c.expected);
        auto file = TempFile::create("thermal_print_", ".bin", "x");
        ASSERT_TRUE(file.ok()) << file.error();
        EXPECT_EQ(file.value().path().rfind(c.expected + "\\thermal_print_", 0), 0u) << file.value().path();
        EXPECT_EQ(read_file(from_utf8(file.value().path())), "x");
    }
    // Without TMP the system's next choice, TEMP, is taken.
    ScopedEnv no_tmp(L"TMP", std::nullopt);
    ScopedEnv temp(L"TEMP", non_ascii);
    EXPECT_EQ(temp_directory(), non_ascii);
}

TEST(TempFileWindows, MissingFolderGivesTheSystemText) {
    TempDir dir;
    ScopedEnv tmp(L"TMP", dir.text() + "\\missing");
    auto file = TempFile::create("thermal_print_", ".bin", "x");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

}  // namespace
}  // namespace mirevale
