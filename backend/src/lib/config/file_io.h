// Whole-file reads and atomic replacement of config.json and the private files
// beside it, with the system's
// error texts ("No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace mirevale::detail {

// The file's bytes, or the system's error text.
Result<std::string> read_whole_file(const std::string& path);

// Writes `bytes` to a new file in the same folder as `path` and renames it over
// `path`, so that a reader at any moment sees either the old file or the new one,
// never part of one. The folder is not created. On failure the temporary file is
// removed and `path` is untouched. The new file keeps the old one's permissions;
// with `Access::owner_only` it is readable and writable by its owner alone.
enum class Access { keep, owner_only };
Status replace_file_atomically(const std::string& path, std::string_view bytes, Access access = Access::keep);

}  // namespace mirevale::detail
