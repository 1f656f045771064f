// Prints the registry's command table as JSON: each command's name with the
// argument keys it reads from the page and their kinds. The page's own table
// of commands is compared with this output (tests/page/registry/), so neither
// side can drift from the other. Commands that take the application handle
// read nothing from the page, so that argument does not appear.
#include <iostream>

#include <nlohmann/json.hpp>

#include "shell/registry.h"

namespace {

using mirevale::shell::ArgKind;

const char* kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return "text";
        case ArgKind::Flag: return "flag";
        case ArgKind::OptionalText: return "optionalText";
        case ArgKind::OptionalFlag: return "optionalFlag";
        case ArgKind::AnyJson: return "anyJson";
        case ArgKind::Array: return "array";
        case ArgKind::ConfigRecord: return "config";
        case ArgKind::AppHandle: break;
    }
    return nullptr;
}

}  // namespace

int main() {
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto& spec : mirevale::shell::command_table()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        for (const auto& arg : spec.args) {
            if (const char* kind = kind_name(arg.kind)) args[std::string(arg.key)] = kind;
        }
        table[std::string(spec.name)] = std::move(args);
    }
    std::cout << table.dump(2) << '\n';
    return 0;
}
