// The volume of an open folder on macOS: the mount's source device from fstatfs(2).

#include "platform/volume_device.hpp"

#include <cerrno>
#include <string_view>
#include <sys/mount.h>
#include <sys/param.h>

namespace pelmor {

IoResult<std::string> volume_device_name(const Fd& dir) {
    struct statfs status {};
    for (;;) {
        if (::fstatfs(dir.get(), &status) == 0)
            break;
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
    std::string_view source = status.f_mntfromname;
    if (!source.starts_with("/dev/"))
        return std::unexpected(IoError::with_message(
            IoErrorKind::NotFound, "the folder is not on a disk's volume: " + std::string(source)));
    source.remove_prefix(5);
    return std::string(source);
}

} // namespace pelmor
