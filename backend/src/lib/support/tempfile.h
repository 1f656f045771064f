// Temporary print files: "{prefix}{unix seconds}_{unique}{extension}" in the
// system's temporary folder (TMPDIR, else /tmp), created exclusively with mode
// 0600, and removed when the handle goes out of scope, on every path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace mirevale {

class TempFile {
public:
    // Creates the file and writes `data` into it. On failure nothing is left behind.
    static Result<TempFile> create(std::string_view prefix, std::string_view extension, std::string_view data);
    // The same, with everything before the seconds given whole: a folder's
    // text, its separator and the name's prefix, as the caller writes them.
    static Result<TempFile> create_after(std::string_view stem, std::string_view extension, std::string_view data);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::string& path() const { return path_; }

private:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

std::string temp_directory();
// The temporary folder's text exactly as the system reports it: on Windows
// with its closing backslash.
std::string temp_directory_as_reported();

}  // namespace mirevale
