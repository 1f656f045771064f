// Which framework and plug-in commands the page may call. The program's own
// commands are open to the page and never come here; commands named
// "plugin:<module>|<command>" pass this gate first. One grant exists: for the
// window "main", only for the packaged page (origin app://localhost), the
// default sets of the core modules, launch at login, notifications and the
// link opener, the opener limited to mailto:, tel:, http: and https: addresses.
// Nothing of the file-system plug-in is granted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::web {

struct PluginCommand {
    std::string module;
    std::string command;
};

// "plugin:event|listen" -> {"event", "listen"}; nothing for any other form.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

bool is_plugin_command(std::string_view name);

// Allows or refuses one call. `page_url` is the address of the calling page;
// `target_url` is the address that the opener is asked to open (empty for
// every other command). The refusal text is what the page's call fails with.
Status check_permission(std::string_view command, std::string_view window_label, std::string_view page_url,
                        std::string_view target_url = {});

// The address patterns of the opener's scope match this address.
bool opener_scope_allows(std::string_view url);

// Whether a page address is the packaged page (the grant's local context).
bool is_packaged_page_url(std::string_view page_url);

// Every command of the catalogue ("plugin:<module>|<command>"), and the ones
// the grant allows (106).
std::vector<std::string> catalogue_commands();
std::vector<std::string> granted_commands();

}  // namespace mirevale::web
