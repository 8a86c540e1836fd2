/*
 * Forces written data to storage, choosing F_FULLFSYNC on macOS and fsync elsewhere at compile
 * time.
 */
#include "platform/full_fsync.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pelmor {

IoResult<void> full_fsync(const Fd& file) {
    for (;;) {
#if defined(__APPLE__)
        const int result = ::fcntl(file.get(), F_FULLFSYNC);
#else
        const int result = ::fsync(file.get());
#endif
        if (result == 0)
            return {};
        // Only EINTR loops; any other errno returns at once.
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

} // namespace pelmor
