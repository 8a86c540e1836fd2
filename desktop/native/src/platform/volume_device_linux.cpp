// The volume of an open folder on the simulated Mac: the mounted volume whose folder it is. A test
// can stop the look-up at a known point with a hold of "fstatfs <mount point>"
// (world/holds.hpp), as if the system call took that long.

#include "platform/volume_device.hpp"
#include "world/holds.hpp"
#include "world/world.hpp"

#include <sys/stat.h>

namespace pelmor {

namespace {

std::unexpected<IoError> not_mounted() {
    return std::unexpected(
        IoError::with_message(IoErrorKind::NotFound, "the folder is not a mounted volume"));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

IoResult<std::string> volume_device_name(const Fd& dir) {
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0)
        return std::unexpected(IoError::last_os_error());
    auto world_dir = sim::world_dir_from_environment();
    if (!world_dir)
        return not_mounted();
    // What the folder was when it was opened: the hold is named after that path.
    std::error_code error;
    const auto path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir.get()), error);
    if (!error)
        sim::stop_at_hold(*world_dir, sim::run_text("fstatfs", {path.string()}));
    auto world = sim::read_world(*world_dir);
    if (!world)
        return std::unexpected(IoError::with_message(IoErrorKind::Other, world.error()));
    for (const auto& mount : world->mounts()) {
        struct stat folder {};
        if (::stat(mount.mount_point.c_str(), &folder) == 0 && same_file(folder, opened))
            return mount.partition;
    }
    return not_mounted();
}

} // namespace pelmor
