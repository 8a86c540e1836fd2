#include "platform/file_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pelmor {

IoResult<Fd> create_file(const std::filesystem::path& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0)
            return Fd::adopt(fd);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<std::size_t> write_some(const Fd& fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

} // namespace pelmor
