#pragma once

#include "core/command_error.hpp"

namespace pelmor {

// The broad class of an operating-system error number, for callers that decide by kind: a broken
// connection (ECONNRESET, ECONNABORTED, EPIPE), ETIMEDOUT, EINTR and ENOENT have their own kinds;
// every other number is Other.
IoErrorKind os_error_kind(int code);

// The kind of any I/O error: its own kind for one made with a message, os_error_kind for an
// operating-system error, Other for the rest.
IoErrorKind io_error_kind(const IoError& error);

} // namespace pelmor
