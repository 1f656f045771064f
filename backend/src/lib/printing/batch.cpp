/*
 * Lays out a list of jobs on one ESC/POS ticket. It starts with a reset, left alignment and normal
 * mode, then puts two blank lines, an optional header and a one-line body for each job, and ends
 * with three feeds and a partial cut. Only text jobs print their content; other types print a
 * placeholder giving the content's size.
 */
#include "printing/batch.h"

#include "printing/escpos.h"

namespace mirevale::printing {

namespace {

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::string body_of(const BatchedJob& job) {
    const std::string n = std::to_string(job.content.size());  // bytes, though the text says chars
    if (job.content_type == "text") return job.content;
    if (job.content_type == "html") return "[HTML Content - " + n + " chars]";
    if (job.content_type == "pdf") return "[PDF URL - " + n + " chars]";
    if (job.content_type == "image") return "[Image URL - " + n + " chars]";
    return "[Unknown content type]";
}

}  // namespace

Result<std::vector<std::uint8_t>> create_batched_print_command(const std::vector<BatchedJob>& jobs) {
    std::vector<std::uint8_t> out;
    out.insert(out.end(), escpos::ESC_INIT.begin(), escpos::ESC_INIT.end());
    out.insert(out.end(), escpos::ESC_ALIGN_LEFT.begin(), escpos::ESC_ALIGN_LEFT.end());
    out.insert(out.end(), escpos::ESC_MODE_NORMAL.begin(), escpos::ESC_MODE_NORMAL.end());
    for (const BatchedJob& job : jobs) {
        append(out, "\n\n");
        // The header appears only when data is an object with an id. dump() writes the id as JSON,
        // so a string id keeps its quotes, e.g. === JOB "a1" ===.
        if (job.data.is_object() && job.data.contains("id")) {
            append(out, "=== JOB " + job.data["id"].dump() + " ===\n");
        }
        append(out, body_of(job));
        append(out, "\n");
    }
    append(out, "\n\n\n");
    out.insert(out.end(), escpos::ESC_CUT_PARTIAL.begin(), escpos::ESC_CUT_PARTIAL.end());
    return out;
}

}  // namespace mirevale::printing
