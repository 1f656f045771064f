#include "printing/matching.h"

#include <optional>

#include "support/text.h"

namespace mirevale::printing {

namespace {

std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::vector<nlohmann::json> filter_direct_print_printers(const std::vector<nlohmann::json>& api_printers) {
    std::vector<nlohmann::json> kept;
    for (const nlohmann::json& p : api_printers) {
        if (!p.is_object()) continue;
        const auto it = p.find("printing_choice");
        if (it != p.end() && it->is_string() && it->get<std::string>() == "directPrint") kept.push_back(p);
    }
    return kept;
}

nlohmann::json match_api_printer(const nlohmann::json& api_printer, const std::vector<std::string>& local_printers) {
    const std::string name = text::to_lower_unicode(text_member(api_printer, "name"));
    const std::string share = text::to_lower_unicode(text_member(api_printer, "share_name"));
    std::vector<std::string> lowered;
    lowered.reserve(local_printers.size());
    for (const std::string& local : local_printers) lowered.push_back(text::to_lower_unicode(local));

    std::optional<std::size_t> found;
    std::string match_type = "none";
    auto first = [&](auto&& rule) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lowered.size(); ++i) {
            if (rule(lowered[i])) return i;
        }
        return std::nullopt;
    };
    if ((found = first([&](const std::string& l) { return l == name; }))) {
        match_type = "exact";
    } else if (!share.empty() && (found = first([&](const std::string& l) { return l == share; }))) {
        match_type = "share_name";
    } else if ((found = first([&](const std::string& l) {
                    return l.find(name) != std::string::npos || name.find(l) != std::string::npos;
                }))) {
        match_type = "partial";
    }

    nlohmann::json match = nlohmann::json::object();
    match["allLocalOptions"] = local_printers;
    match["apiPrinter"] = api_printer;
    match["matchType"] = match_type;
    match["suggestedLocalPrinter"] = found ? nlohmann::json(local_printers[*found]) : nlohmann::json(nullptr);
    return match;
}

}  // namespace mirevale::printing
