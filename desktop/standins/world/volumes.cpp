/*
 * Mirrors a FAT partition of a disk image into a host folder under the world's Volumes folder, and
 * writes the folder's changes back on unmount, by running the mtools programs through
 * run_tool_checked. mount_volume copies the files out and records a SimMount whose stamps describe
 * the folder right after the copy. unmount_volume stamps the folder again, and sync_back turns the
 * difference into mdel, mdeltree, mmd and mcopy runs. Both change world.mounts() only in memory,
 * so the caller must save the world while it still holds the lock.
 */
#include "world/volumes.hpp"

#include "world/tool_run.hpp"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace pelmor::sim {

namespace fs = std::filesystem;

namespace {

// Stamps every entry below `root` by its path relative to `root`, with "/" separators. lstat does
// not follow links, so a link is stamped as itself. An entry that cannot be stat'ed is skipped,
// and an iteration error ends the walk with what was stamped so far.
std::map<std::string, FileStamp> stamp_tree(const fs::path& root) {
    std::map<std::string, FileStamp> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        FileStamp stamp;
        stamp.directory = S_ISDIR(info.st_mode);
        stamp.size = stamp.directory ? 0 : static_cast<std::uint64_t>(info.st_size);
        // Nanoseconds since the epoch: 12 s and 5 ns give 12000000005.
        stamp.mtime_ns = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        files[fs::relative(it->path(), root).generic_string()] = stamp;
    }
    return files;
}

// For "CARD" it tries Volumes/CARD, then "CARD 1", "CARD 2", and so on, until a name is free.
fs::path unique_mount_point(const World& world, const std::string& name) {
    fs::path candidate = world.volumes_dir() / name;
    for (int n = 1; fs::exists(candidate); ++n)
        candidate = world.volumes_dir() / (name + " " + std::to_string(n));
    return candidate;
}

// Rereads the partition table from the backing image, so the result reflects the disk as it is now
// rather than at mount time.
std::optional<SimPartition> find_partition(const World& world, const SimDisk& disk,
                                           const std::string& identifier) {
    auto table = read_partition_table(world.image_path(disk), disk.identifier);
    if (!table)
        return std::nullopt;
    for (auto& partition : table->partitions)
        if (partition.identifier == identifier)
            return partition;
    return std::nullopt;
}

// Writes the folder's changes back into the FAT file system: removals first (files, then
// folders deepest first), then new folders (parents first), then new and changed files.
SimResult<void> sync_back(const std::string& image, const SimMount& mount) {
    const auto now = stamp_tree(mount.mount_point);
    // Maps a relative path to its name on the image's root: "DCIM/a.jpg" becomes "::/DCIM/a.jpg".
    const auto target = [](const std::string& relative) { return "::/" + relative; };

    std::vector<std::string> removed_dirs;
    for (const auto& [path, stamp] : mount.files) {
        const auto current = now.find(path);
        // An entry that vanished, or that changed between file and folder, is removed here; an
        // entry whose kind changed is then recreated by the second loop.
        if (current != now.end() && current->second.directory == stamp.directory)
            continue;
        if (stamp.directory) {
            removed_dirs.push_back(path);
        } else if (auto done = run_tool_checked({"mdel", "-i", image, target(path)}); !done) {
            return std::unexpected(done.error());
        }
    }
    // Reverse lexicographic order puts "a/b" before "a", so a nested folder is deleted before its
    // parent.
    std::sort(removed_dirs.rbegin(), removed_dirs.rend());
    for (const auto& path : removed_dirs)
        if (auto done = run_tool_checked({"mdeltree", "-i", image, target(path)}); !done)
            return std::unexpected(done.error());

    // The map runs in lexicographic order, in which a parent path precedes every path below it, so
    // mmd creates parents first.
    for (const auto& [path, stamp] : now) {
        const auto before = mount.files.find(path);
        const bool known =
            before != mount.files.end() && before->second.directory == stamp.directory;
        if (stamp.directory) {
            if (!known)
                if (auto done = run_tool_checked({"mmd", "-i", image, target(path)}); !done)
                    return std::unexpected(done.error());
            continue;
        }
        // A file is copied unless its size and mtime both match the stamp; a change in mtime alone
        // is enough to copy it.
        if (known && before->second == stamp)
            continue;
        const std::string local = (mount.mount_point / path).string();
        // -o overwrites an existing file without asking, and -m keeps the modification time.
        if (auto done = run_tool_checked({"mcopy", "-o", "-m", "-i", image, local, target(path)});
            !done)
            return std::unexpected(done.error());
    }
    return {};
}

} // namespace

std::string mtools_image(const World& world, const SimDisk& disk, const SimPartition& partition) {
    return world.image_path(disk).string() + "@@" + std::to_string(partition.offset);
}

SimResult<SimMount> mount_volume(World& world, const SimDisk& disk, const SimPartition& partition) {
    // Checked before anything is created, so a partition that is not FAT leaves no folder behind.
    if (!is_fat(partition.filesystem))
        return std::unexpected("file system not recognised");
    const std::string image = mtools_image(world, disk, partition);
    const std::string name = partition.label.empty() ? "Untitled" : partition.label;
    SimMount mount;
    mount.partition = partition.identifier;
    mount.mount_point = unique_mount_point(world, name);
    mount.read_only = !disk.writable;

    std::error_code error;
    fs::create_directories(mount.mount_point, error);
    if (error)
        return std::unexpected("cannot create " + mount.mount_point.string() + ": " +
                               error.message());
    // mcopy fails on a pattern that matches nothing, so an empty volume is not copied.
    auto listing = run_tool_checked({"mdir", "-b", "-i", image, "::/"});
    // mdir -b gives bare names, and an empty listing skips mcopy. -s copies recursively and -m
    // keeps modification times.
    if (listing && !listing->empty())
        listing = run_tool_checked(
            {"mcopy", "-s", "-m", "-n", "-i", image, "::*", mount.mount_point.string() + "/"});
    // If either run fails, the half-filled folder is removed and no mount is recorded.
    if (!listing) {
        fs::remove_all(mount.mount_point, error);
        return std::unexpected(listing.error());
    }
    // Stamped after the copy, so an unmount writes back only what changed since.
    mount.files = stamp_tree(mount.mount_point);
    world.mounts().push_back(mount);
    return mount;
}

SimResult<void> unmount_volume(World& world, const std::string& partition_identifier) {
    auto& mounts = world.mounts();
    const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const SimMount& mount) {
        return mount.partition == partition_identifier;
    });
    // Unmounting a partition that is not mounted succeeds and does nothing.
    if (it == mounts.end())
        return {};
    const auto name = parse_device_name(partition_identifier);
    const SimDisk* disk = name ? world.find_disk(name->disk) : nullptr;
    // Without a parseable identifier or a disk still in the world, nothing is written back, but
    // the folder and the record are still removed.
    if (!it->read_only && disk != nullptr) {
        // A partition that is gone, or no longer FAT, has nothing left to write back into.
        const auto partition = find_partition(world, *disk, partition_identifier);
        if (partition && is_fat(partition->filesystem))
            if (auto synced = sync_back(mtools_image(world, *disk, *partition), *it); !synced)
                return std::unexpected(synced.error());
    }
    // Reached only after a successful sync or when none was due; on a sync failure the folder and
    // record stay in place. An error while removing the folder is ignored.
    std::error_code error;
    fs::remove_all(it->mount_point, error);
    mounts.erase(it);
    return {};
}

// Collects the identifiers first because unmount_volume erases from world.mounts() while iterating
// would still be using it. It stops at the first failure, and the volumes unmounted before it stay
// unmounted.
SimResult<void> unmount_disk_volumes(World& world, const std::string& disk) {
    std::vector<std::string> partitions;
    for (const auto& mount : world.mounts()) {
        const auto name = parse_device_name(mount.partition);
        if (name && name->disk == disk)
            partitions.push_back(mount.partition);
    }
    for (const auto& partition : partitions)
        if (auto done = unmount_volume(world, partition); !done)
            return done;
    return {};
}

} // namespace pelmor::sim
