#include "printing/image_commands.h"

#include <exception>
#include <functional>
#include <future>
#include <optional>

#include "printing/commands.h"
#include "printing/fast80.h"
#include "printing/image_print.h"
#include "printing/output.h"
#include "support/pools.h"

namespace mirevale::printing {

namespace {

struct CommandTexts {
    std::string start_line;
    std::string success_line;
    std::string success_message;
    std::string failure_line_prefix;  // followed by the operation's error
    std::string task_failure_line_prefix;  // followed by the reason
};

nlohmann::json run_on_blocking_pool(const CommandTexts& texts, std::function<Status()> operation) {
    print_and_log(texts.start_line);
    std::future<Status> outcome = blocking_pool().submit(std::move(operation));
    // Waiting here holds this worker thread; the worker pool is sized so that
    // the poll and other commands keep their own threads meanwhile.
    std::optional<Status> result;
    std::string reason;
    try {
        result.emplace(outcome.get());
    } catch (const std::future_error& e) {
        // The pool dropped the task before it ran.
        reason = e.code() == std::future_errc::broken_promise ? "task was cancelled"
                                                              : std::string("task failed: ") + e.what();
    } catch (const std::exception& e) {
        reason = std::string("task panicked: ") + e.what();
    } catch (...) {
        reason = "task panicked";
    }
    if (!result) {
        print_and_log(texts.task_failure_line_prefix + reason);
        return print_failure_reply("Image processing task failed: " + reason);
    }
    if (result->ok()) {
        print_and_log(texts.success_line);
        return print_success_reply(texts.success_message);
    }
    print_and_log(texts.failure_line_prefix + result->error());
    return print_failure_reply(result->error());
}

}  // namespace

nlohmann::json print_image_to_thermal_printer_command(const std::string& printer_name,
                                                      const std::string& base64_image) {
    const CommandTexts texts{
        "Printing base64 image to thermal printer: " + printer_name,
        "✅ Base64 image printed successfully to thermal printer: " + printer_name,
        "Image printed successfully to " + printer_name,
        "❌ Failed to print base64 image to thermal printer: ",
        "❌ Base64 image processing task failed: ",
    };
    return run_on_blocking_pool(texts, [printer_name, base64_image] {
        return print_image_to_thermal_printer_sync(printer_name, base64_image);
    });
}

nlohmann::json print_image_to_thermal_command(const std::string& printer_name, const std::string& png_base64) {
    const CommandTexts texts{
        "Printing image to thermal printer: " + printer_name,
        "✅ Image printed successfully",
        "Image printed successfully",
        "❌ Image print failed: ",
        "❌ Image processing task failed: ",
    };
    return run_on_blocking_pool(texts, [printer_name, png_base64] {
        return print_image_to_thermal_printer_sync(printer_name, png_base64);
    });
}

nlohmann::json print_image_to_80mm_fast_printer_command(const std::string& printer_name,
                                                        const std::string& base64_image) {
    const CommandTexts texts{
        "Printing base64 image to 80mm fast printer: " + printer_name,
        "✅ Base64 image printed successfully to 80mm fast printer: " + printer_name,
        "Image printed successfully to 80mm fast printer " + printer_name,
        "❌ Failed to print base64 image to 80mm fast printer: ",
        "❌ Base64 image processing task failed: ",
    };
    return run_on_blocking_pool(texts, [printer_name, base64_image] {
        return print_image_to_80mm_fast_printer_sync(printer_name, base64_image);
    });
}

nlohmann::json print_image_from_url_command(const std::string& printer_name, const std::string& image_url) {
    const CommandTexts texts{
        "Printing image from URL to thermal printer: " + printer_name,
        "✅ Image from URL printed successfully to thermal printer: " + printer_name,
        "Image from URL printed successfully to " + printer_name,
        "❌ Failed to print image from URL to thermal printer: ",
        "❌ Image from URL processing task failed: ",
    };
    return run_on_blocking_pool(texts, [printer_name, image_url] {
        return download_and_print_image_from_url(printer_name, image_url);
    });
}

}  // namespace mirevale::printing
