// The shape of the printing commands whose printer work runs on the blocking
// pool (the paper cut, the drawer pulse, the image commands): the work is
// handed to the pool and judged there, and the reply goes to a handler, so the
// worker thread that started the command is free at once.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::printing {

// Receives a command's reply, once, on the thread that finished the work.
using ReplyHandler = std::function<void(nlohmann::json reply)>;

struct BlockingCommandTexts {
    std::string success_line;             // printed and logged
    std::string success_message;          // the reply's message
    std::string failure_line_prefix;      // "❌ Failed to ... on printer: " (the error follows)
    std::string task_failed_line_prefix;  // followed by the reason, printed and logged
    std::string task_failed_error_prefix; // followed by the reason, the reply's error
};

// Runs `work` on the blocking pool, prints and logs the outcome line and hands
// the PrintCommandResult to `done`. A task that ends without a result (it threw,
// or the pool would not take it) gives the task-failure texts.
void run_blocking_command(std::function<Status()> work, BlockingCommandTexts texts, ReplyHandler done);

}  // namespace mirevale::printing
