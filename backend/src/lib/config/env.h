// The service's domain URL from the environment variable DOMAIN_URL, which a
// `.env` file may also supply.
#pragma once

#include <optional>
#include <string>

#include "support/result.h"

namespace mirevale {

// Loads the first regular `.env` file found from the current folder up to the
// root, then returns DOMAIN_URL. Variables of `.env` files never override the
// process environment and are kept in a table of their own for the life of the
// process (the environment itself is never changed).
Result<std::string> get_domain_url_from_env();

// Tests only: forgets what earlier `.env` files supplied.
void clear_dotenv_for_testing();

}  // namespace mirevale
