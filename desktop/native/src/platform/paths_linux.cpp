#include "platform/paths.hpp"

#include <string>
#include <unistd.h>

namespace pelmor {

// Linux reports the executable through /proc/self/exe. Unlike the macOS call, the kernel gives
// the file's real path there: a link the program was started through is already resolved.
Result<std::filesystem::path> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::unexpected(CommandError(IoError::last_os_error()));
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(std::move(buffer));
        }
        // The name may have been cut short: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace pelmor
