// config.json and the files beside it on Windows: whole-file reads and the
// atomic replace, with the cases of the POSIX suites (config_writer_test.cpp,
// commands_test.cpp) in their Windows form.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/file_io.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using wintest::entries_in;
using wintest::from_utf8;
using wintest::read_file;
using wintest::TempDir;
using wintest::to_utf8;
using wintest::write_file;

// "… (os error N)" with the system's own text before it; the wording is
// Windows' (or Wine's), only its form and the number are the program's.
void expect_os_error(const std::string& text, int code) {
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const std::string message = text.substr(0, text.size() - tail.size());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ') << text;
}

TEST(FileIoWindows, ReplaceWritesTheBytesExactlyAndLeavesNoTemporaryFile) {
    const std::string golden = read_file(std::string(MIREVALE_TEST_DATA_DIR) + "/pretty_golden.json");
    ASSERT_FALSE(golden.empty());
    std::string big;
    for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\r\n\n";
    struct Case {
        std::string folder;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"plain", golden},
        {"K\xC3\xBC\x63he Kasse \xE2\x82\xAC", golden},
        {"empty", ""},
        // Larger than one write.
        {"big", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        TempDir dir;
        const fs::path folder = dir.path() / from_utf8(c.folder);
        fs::create_directories(folder);
        const std::string path = to_utf8(folder / "config.json");
        write_file(folder / "config.json", "old contents that are longer than some of the new ones");

        const Status written = detail::replace_file_atomically(path, c.bytes);
        ASSERT_TRUE(written.ok()) << written.error();
        const auto back = detail::read_whole_file(path);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_TRUE(back.value() == c.bytes) << back.value().size() << " bytes read, " << c.bytes.size() << " written";
        EXPECT_EQ(entries_in(folder), 1u);
    }
}

TEST(FileIoWindows, FailuresLeaveTheFolderAsItWas) {
    TempDir dir;
    // No such folder: nothing is created anywhere.
    const Status missing = detail::replace_file_atomically(dir.text() + "\\missing\\config.json", "{}");
    ASSERT_FALSE(missing.ok());
    expect_os_error(missing.error(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(entries_in(dir.path()), 0u);

    // A folder where the file should be: the rename fails, the temporary file goes.
    fs::create_directories(dir.path() / "config.json" / "inside");
    const Status over_folder = detail::replace_file_atomically(dir.text() + "\\config.json", "{}");
    ASSERT_FALSE(over_folder.ok());
    expect_os_error(over_folder.error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_directory(dir.path() / "config.json" / "inside"));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    const auto absent = detail::read_whole_file(dir.text() + "\\absent.json");
    ASSERT_FALSE(absent.ok());
    expect_os_error(absent.error(), ERROR_FILE_NOT_FOUND);
}

// A poll reads config.json on a worker thread while the page may be saving it.
TEST(FileIoWindows, AReaderNeverSeesAPartialFileWhileItIsReplaced) {
    TempDir dir;
    const std::string path = dir.text() + "\\config.json";
    std::string small_text = "{\n  \"domainUrl\": \"d\"\n}";
    std::string big_text = "{\n";
    for (int i = 0; i < 1500; ++i) big_text += "  \"printer " + std::to_string(i) + "\": {\"printerName\": \"POS80\"},\n";
    big_text += "  \"end\": true\n}";
    ASSERT_TRUE(detail::replace_file_atomically(path, small_text).ok());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::string first_bad;
    std::thread reader([&] {
        while (!done.load() || reads.load() < 50) {
            auto bytes = detail::read_whole_file(path);
            ++reads;
            if (!bytes.ok() || (bytes.value() != small_text && bytes.value() != big_text)) {
                if (bad++ == 0) first_bad = bytes.ok() ? bytes.value().substr(0, 200) : bytes.error();
            }
            if (reads.load() > 100000) break;
            // A poll reads config.json now and then, never back to back: with
            // no gap at all, a loaded machine can keep the file open through
            // every try of the writer's one-second rename retry.
            Sleep(1);
        }
    });
    for (int i = 0; i < 150; ++i) {
        const Status written = detail::replace_file_atomically(path, (i % 2 == 0) ? big_text : small_text);
        EXPECT_TRUE(written.ok()) << written.error();
        if (!written.ok()) break;
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace mirevale
