/*
 * Tests TempFile::create and temp_directory. A created file is named from a prefix, the creation
 * time in whole seconds, a lowercase hex tag and an extension, and sits in the folder given by
 * TMPDIR. It is mode 0600, holds exactly the given bytes, and is deleted when the handle that last
 * owns it is destroyed. A failed create leaves nothing behind. Each test points TMPDIR at a fresh
 * testing::TempDir through a ScopedTmpdir that must stay alive across the create call. Errors are
 * checked as the system's message followed by "(os error N)".
 */
#include "support/tempfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/temp_dir.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test and puts the old value back afterwards.
class ScopedTmpdir {
public:
    // The old value is saved before anything changes. A null value unsets TMPDIR, which is not the
    // same as setting it to "" (both are tested in DirectoryChoiceAndJoining).
    explicit ScopedTmpdir(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // Puts back the saved value, or unsets TMPDIR if it was unset before, so later tests see the
    // environment they started with.
    ~ScopedTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was unset. That is different from holding "", which means it was set but
    // empty.
    std::optional<std::string> old_;
};

// Wall-clock seconds since the epoch. The tests take it before and after create so they can bound
// the seconds written into the name.
long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(TempFile, NameKeepsPrefixSecondsAndExtensionAndIsPrivate) {
    testing::TempDir dir;
    ScopedTmpdir env(dir.path().c_str());
    const long long before = now_secs();
    // The length 7 must be given because the literal holds a NUL byte. Without it the string would
    // end at that byte and the read-back check would not cover the bytes after it.
    auto file = TempFile::create("thermal_print_", ".bin", std::string("\x1B\x40\0data", 7));
    const long long after = now_secs();
    ASSERT_TRUE(file.ok()) << file.error();
    const std::string& path = file.value().path();

    // "{dir}/thermal_print_{secs}_{unique hex}.bin"
    const std::string head = dir.path().string() + "/thermal_print_";
    // rfind(head, 0) == 0 is a starts-with test.
    ASSERT_EQ(path.rfind(head, 0), 0u) << path;
    // Requires room for ".bin" plus at least one more character, so the substr calls below cannot
    // go out of range.
    ASSERT_GT(path.size(), head.size() + 4);
    ASSERT_EQ(path.substr(path.size() - 4), ".bin") << path;
    // The part between prefix and extension, for example "1700000000_3fa9", which splits at the
    // first "_" into digits "1700000000" and unique "3fa9". The prefix's own underscores are
    // already cut off with head.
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
    // The seconds in the name must fall within the seconds sampled around the call, so a clock
    // tick during create is allowed.
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);

    EXPECT_EQ(testing::read_file(path), std::string("\x1B\x40\0data", 7));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TempFile, RemovedWhenTheHandleGoesAndMovesKeepIt) {
    testing::TempDir dir;
    ScopedTmpdir env(dir.path().c_str());
    std::string path;
    {
        auto file = TempFile::create("print_", ".txt", "hello");
        ASSERT_TRUE(file.ok()) << file.error();
        // Takes ownership out of the result. The file must survive this move and the next one,
        // which proves a moved-from handle does not delete it.
        TempFile moved = std::move(file).value();
        path = moved.path();
        EXPECT_TRUE(fs::exists(path));
        TempFile again = std::move(moved);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(again.path(), path);
    }
    // Leaving the scope destroys the last owner, so the file is gone and the folder is empty
    // again.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// 200 creates will normally land in the same second, so only the hex tag can keep the names apart.
// The vector keeps every file alive until the contents check, which proves no file overwrote
// another.
TEST(TempFile, ManyFilesInOneSecondNeverShareAName) {
    testing::TempDir dir;
    ScopedTmpdir env(dir.path().c_str());
    std::vector<TempFile> files;
    std::set<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        auto f = TempFile::create("temp_print_", ".pdf", std::to_string(i));
        ASSERT_TRUE(f.ok()) << f.error();
        paths.insert(f.value().path());
        files.push_back(std::move(f).value());
    }
    EXPECT_EQ(paths.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(testing::read_file(files[i].path()), std::to_string(i));
}

TEST(TempFile, DirectoryChoiceAndJoining) {
    {
        ScopedTmpdir env(nullptr);
        EXPECT_EQ(temp_directory(), "/tmp");
    }
    {
        // A TMPDIR set to "" is treated the same as an unset one.
        ScopedTmpdir env("");
        EXPECT_EQ(temp_directory(), "/tmp");
    }
    {
        ScopedTmpdir env(
            "/var/tmp/a\xFF"
            "b");
        // An invalid byte in TMPDIR comes back as U+FFFD. The rest of the text is kept.
        EXPECT_EQ(temp_directory(),
                  "/var/tmp/a\xEF\xBF\xBD"
                  "b");
    }
    testing::TempDir dir;
    // The folder text is used as it is and one "/" is always added, so "dir/" gives
    // "dir//thermal_print_...".
    const std::string with_slash = dir.path().string() + "/";
    ScopedTmpdir env(with_slash.c_str());
    auto file = TempFile::create("thermal_print_", ".bin", "x");
    ASSERT_TRUE(file.ok()) << file.error();
    // Joined with one "/" whether or not the folder text ends in one.
    EXPECT_EQ(file.value().path().rfind(with_slash + "/thermal_print_", 0), 0u) << file.value().path();
}

TEST(TempFile, MissingFolderGivesTheSystemText) {
    testing::TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    ScopedTmpdir env(missing.c_str());
    // The missing folder is not created, so create fails with ENOENT and the parent stays empty.
    auto file = TempFile::create("thermal_print_", ".bin", "x");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TempFile, FailedWriteLeavesNothingBehind) {
    testing::TempDir dir;
    ScopedTmpdir env(dir.path().c_str());
    // A file size limit makes the write fail part way (EFBIG instead of SIGXFSZ).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Copying old keeps the hard limit as it was. Only the soft limit drops to 16 bytes, so
    // setting it back later is allowed.
    struct rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The file is created, then the 4096-byte write fails after 16 bytes. The test checks that
    // this partly written file is removed.
    auto file = TempFile::create("thermal_print_", ".bin", std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "File too large (os error 27)");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace mirevale
