#pragma once

#include "world/partitions.hpp"
#include "world/world.hpp"

#include <string>

namespace pelmor::sim {

// The mtools image argument for a partition: "<backing file>@@<offset>".
std::string mtools_image(const World& world, const SimDisk& disk, const SimPartition& partition);

// Mounts a FAT partition: copies its files (with mtools) into a new folder under Volumes, named
// after the volume label ("Untitled" when it has none), and records the mount. A write-protected
// disk is mounted read-only. The caller holds the world lock and saves the world.
SimResult<SimMount> mount_volume(World& world, const SimDisk& disk, const SimPartition& partition);

// Unmounts a volume: unless it is read-only, copies new and changed files back into the card
// image and removes from it what was deleted from the folder, then removes the folder and the
// mount record. The caller holds the world lock and saves the world.
SimResult<void> unmount_volume(World& world, const std::string& partition);

// Unmounts every mounted volume of a whole disk.
SimResult<void> unmount_disk_volumes(World& world, const std::string& disk);

} // namespace pelmor::sim
