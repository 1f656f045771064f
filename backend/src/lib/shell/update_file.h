// The update's partial file: created beside its target (never over an existing
// file), written as the body arrives, closed, then renamed over the target
// once the whole body is in. Per platform: update_file_posix.cpp, and
// update_file_windows.cpp, which goes through the wide Win32 calls so that a
// Downloads folder named "José Downloads" or "张三" works like any other.
// Every error is the system's text with its code:
// "No such file or directory (os error 2)".
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace mirevale::shell {

class UpdateFile {
public:
    // Creates `path`, which must not exist yet.
    static Result<std::unique_ptr<UpdateFile>> create_new(const std::filesystem::path& path);

    virtual ~UpdateFile() = default;  // closes the file if still open (keeps it)
    virtual Status write(std::string_view bytes) = 0;
    // Everything written reaches the file; the file is closed either way.
    virtual Status close() = 0;
};

// Renames `from` to `to`, replacing a file already there.
Status rename_update_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirevale::shell
