// The batch summary ticket: several jobs laid out on one ESC/POS ticket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::printing {

struct BatchedJob {
    std::string content;
    nlohmann::json data;       // only its member "id" is read
    std::string content_type;  // "text", "html", "pdf" or "image"
};

// Never fails in practice; the Result keeps the operation's documented shape.
Result<std::vector<std::uint8_t>> create_batched_print_command(const std::vector<BatchedJob>& jobs);

}  // namespace mirevale::printing
