// How the CUPS bodies start the CUPS command-line tools.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace mirevale::printing::cups {

// LC_ALL=C: the tools translate their output from the user's locale, and the
// listing is parsed by its English words.
inline process::Command tool(std::string program, std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env.emplace_back("LC_ALL", "C");
    return command;
}

}  // namespace mirevale::printing::cups
