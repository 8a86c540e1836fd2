/*
 * Maps error numbers to coarse IoErrorKind values so callers can branch by kind.
 */
#include "platform/os_error.hpp"

#include <cerrno>

namespace pelmor {

IoErrorKind os_error_kind(int code) {
    switch (code) {
    case ECONNRESET:
        return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
        return IoErrorKind::ConnectionAborted;
    case EPIPE:
        return IoErrorKind::BrokenPipe;
    case ETIMEDOUT:
        return IoErrorKind::TimedOut;
    case EINTR:
        return IoErrorKind::Interrupted;
    case ENOENT:
        return IoErrorKind::NotFound;
    default:
        return IoErrorKind::Other;
    }
}

IoErrorKind io_error_kind(const IoError& error) {
    // An OS code takes precedence over the stored kind, so an error carrying ENOENT reports
    // NotFound whatever kind it was built with.
    if (const std::optional<int> code = error.os_code())
        return os_error_kind(*code);
    return error.kind();
}

} // namespace pelmor
