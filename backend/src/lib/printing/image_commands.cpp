#include "printing/image_commands.h"

#include "config/output.h"
#include "printing/fast80.h"
#include "printing/image_print.h"

namespace mirevale::printing {

namespace {

struct ImageCommandTexts {
    std::string start_line;
    std::string success_line;
    std::string success_message;
    std::string failure_line_prefix;       // followed by the operation's error
    std::string task_failure_line_prefix;  // followed by the reason
};

void run_image_command(const ImageCommandTexts& texts, std::function<Status()> operation, ReplyHandler done) {
    print_and_log(texts.start_line);
    run_blocking_command(std::move(operation),
                         {texts.success_line, texts.success_message, texts.failure_line_prefix,
                          texts.task_failure_line_prefix, "Image processing task failed: "},
                         std::move(done));
}

}  // namespace

void print_image_to_thermal_printer_command(const std::string& printer_name, std::string base64_image,
                                            ReplyHandler done) {
    const ImageCommandTexts texts{
        "Printing base64 image to thermal printer: " + printer_name,
        "✅ Base64 image printed successfully to thermal printer: " + printer_name,
        "Image printed successfully to " + printer_name,
        "❌ Failed to print base64 image to thermal printer: ",
        "❌ Base64 image processing task failed: ",
    };
    run_image_command(
        texts,
        [printer_name, base64 = std::move(base64_image)] {
            return print_image_to_thermal_printer_sync(printer_name, base64);
        },
        std::move(done));
}

void print_image_to_thermal_command(const std::string& printer_name, std::string png_base64, ReplyHandler done) {
    const ImageCommandTexts texts{
        "Printing image to thermal printer: " + printer_name,
        "✅ Image printed successfully",
        "Image printed successfully",
        "❌ Image print failed: ",
        "❌ Image processing task failed: ",
    };
    run_image_command(
        texts,
        [printer_name, base64 = std::move(png_base64)] {
            return print_image_to_thermal_printer_sync(printer_name, base64);
        },
        std::move(done));
}

void print_image_to_80mm_fast_printer_command(const std::string& printer_name, std::string base64_image,
                                              ReplyHandler done) {
    const ImageCommandTexts texts{
        "Printing base64 image to 80mm fast printer: " + printer_name,
        "✅ Base64 image printed successfully to 80mm fast printer: " + printer_name,
        "Image printed successfully to 80mm fast printer " + printer_name,
        "❌ Failed to print base64 image to 80mm fast printer: ",
        "❌ Base64 image processing task failed: ",
    };
    run_image_command(
        texts,
        [printer_name, base64 = std::move(base64_image)] {
            return print_image_to_80mm_fast_printer_sync(printer_name, base64);
        },
        std::move(done));
}

void print_image_from_url_command(const std::string& printer_name, const std::string& image_url, ReplyHandler done) {
    const ImageCommandTexts texts{
        "Printing image from URL to thermal printer: " + printer_name,
        "✅ Image from URL printed successfully to thermal printer: " + printer_name,
        "Image from URL printed successfully to " + printer_name,
        "❌ Failed to print image from URL to thermal printer: ",
        "❌ Image from URL processing task failed: ",
    };
    run_image_command(
        texts, [printer_name, image_url] { return download_and_print_image_from_url(printer_name, image_url); },
        std::move(done));
}

}  // namespace mirevale::printing
