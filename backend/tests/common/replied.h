// Waits for the reply of a command body that answers through a handler (the
// commands whose work runs on the blocking pool).
#pragma once

#include <future>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace mirevale::testing {

template <typename Command, typename... Args>
nlohmann::json replied(Command command, Args&&... args) {
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto reply = promise->get_future();
    command(std::forward<Args>(args)..., [promise](nlohmann::json r) { promise->set_value(std::move(r)); });
    return reply.get();
}

}  // namespace mirevale::testing
