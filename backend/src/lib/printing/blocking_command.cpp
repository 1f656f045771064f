/*
 * Runs a command's printer work on the blocking pool and turns the outcome into exactly one reply.
 * The texts and the handler sit in shared pointers, so the posted task and the fallback path reach
 * the same objects. judge chooses between the success, failure and task-failure wording.
 */
#include "printing/blocking_command.h"

#include <exception>
#include <memory>
#include <optional>

#include "printing/commands.h"
#include "config/output.h"
#include "support/pools.h"

namespace mirevale::printing {

namespace {

// An empty status means the work produced no Status, because it threw or was never posted; in that
// case reason holds the description.
nlohmann::json judge(const std::optional<Status>& status, const std::string& reason, const BlockingCommandTexts& texts) {
    if (!status) {
        print_and_log(texts.task_failed_line_prefix + reason);
        return print_failure_reply(texts.task_failed_error_prefix + reason);
    }
    if (*status) {
        print_and_log(texts.success_line);
        return print_success_reply(texts.success_message);
    }
    print_and_log(texts.failure_line_prefix + status->error());
    return print_failure_reply(status->error());
}

}  // namespace

void run_blocking_command(std::function<Status()> work, BlockingCommandTexts texts, ReplyHandler done) {
    auto shared_texts = std::make_shared<const BlockingCommandTexts>(std::move(texts));
    auto finish = std::make_shared<ReplyHandler>(std::move(done));
    try {
        // If post itself throws, the catch below runs the handler on the calling thread with the
        // task-failure texts.
        blocking_pool().post([work = std::move(work), shared_texts, finish] {
            std::optional<Status> status;
            std::string reason;
            try {
                status.emplace(work());
            } catch (...) {
                // The exception is turned into text here so the reply can still be sent from this
                // pool thread.
                reason = describe_task_failure(std::current_exception());
            }
            (*finish)(judge(status, reason, *shared_texts));
        });
    } catch (...) {
        (*finish)(judge(std::nullopt, describe_task_failure(std::current_exception()), *shared_texts));
    }
}

}  // namespace mirevale::printing
