// Helpers of the Windows tests that run under Wine: UTF-8 paths, a fresh folder
// per test, whole-file reads and an environment variable set for one scope.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace mirevale::wintest {

// Every test runs under a time limit (test_time_limit_windows.cpp): past it,
// the program fails with the test's name. A longer test sets its own limit,
// counted from the call, at its start.
void set_time_limit(std::chrono::seconds limit);

inline std::filesystem::path from_utf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string to_utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// A folder of its own under the prefix's temporary folder, removed with
// everything in it afterwards.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("mirevale-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string text() const { return to_utf8(path_); }

private:
    std::filesystem::path path_;
};

// Sets (or, with nothing, removes) one variable of this process's environment,
// where GetTempPathW reads it, and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::optional<std::string>& utf8) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        if (utf8) {
            SetEnvironmentVariableW(name, from_utf8(*utf8).wstring().c_str());
        } else {
            SetEnvironmentVariableW(name, nullptr);
        }
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace mirevale::wintest
