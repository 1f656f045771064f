// The environment block a Windows child is started with (CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT): this program's variables with the command's
// set on top, names compared without case as Windows compares them, sorted by
// name without case as Windows keeps a block, each "NAME=value" ended by a
// NUL and the block by one more. Pure, so it is built and tested everywhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirevale::process {

// `inherited` holds "NAME=value" entries as GetEnvironmentStringsW lists them
// (a name may begin with '=': "=C:=C:\\work" holds C:'s current folder).
// Case is folded for the letters A to Z only, as no name the program sets or
// sorts by has others.
std::wstring environment_block(std::vector<std::wstring> inherited,
                               const std::vector<std::pair<std::wstring, std::wstring>>& additions);

}  // namespace mirevale::process
