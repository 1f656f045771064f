// One service, one key: the job journal keys its entries by the address of
// the service that handed the job out, and an address written another way
// (a port spelled out, a trailing "/", another loopback name) must not make
// the same service's job a stranger.
#pragma once

#include <string>
#include <string_view>

namespace mirevale::jobs {

// Scheme and host in lower case, the scheme's default port dropped, no
// trailing "/", and the loopback names 127.0.0.1, ::1 and localhost as one
// host. The user part and the path are kept as written.
std::string canonical_service(std::string_view address);

}  // namespace mirevale::jobs
