#pragma once

#include <cstddef>
#include <string_view>

namespace pelmor {

// The public root certificates the program trusts for HTTPS, as PEM text: Debian's
// ca-certificates set, embedded when the program is built. The system's certificate store is
// never consulted at run time.
std::string_view builtin_root_certificates();

// How many certificates builtin_root_certificates() holds.
std::size_t builtin_root_certificate_count();

} // namespace pelmor
