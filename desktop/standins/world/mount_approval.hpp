#pragma once

#include "world/da_sessions.hpp"
#include "world/world.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

// Whether the volume `bsd_name` (such as disk2s1) of the whole disk `whole_disk` may be mounted:
// the mount is put to every Disk Arbitration session that a program has scheduled in this world
// (see da_sessions.hpp), and the first dissent refuses it. Nothing means approved. Called without
// the world lock held, so whoever answers may look at the world itself.
std::optional<Dissent> approve_mount(const std::filesystem::path& world_dir,
                                     std::string_view bsd_name, std::string_view whole_disk);

// What diskutil says when a session refused a mount: the volume, its device and the dissent.
std::string mount_refusal_message(std::string_view volume_name, std::string_view bsd_name,
                                  const Dissent& dissent);

// Mounts the given FAT partitions of a whole disk, each after its approval (asked without the
// world lock held). A mounted partition stays mounted. Gives the names of the mounted volumes; the
// first refusal or failure ends the round with diskutil's message for it.
SimResult<std::vector<std::string>> mount_with_approval(const std::filesystem::path& world_dir,
                                                        const std::string& whole_disk,
                                                        const std::vector<std::string>& partitions);

// What macOS does when a disk arrives (a card is inserted): every session hears that the disk and
// its partitions appeared, and then, when `mount` is set, its FAT partitions are mounted as
// mountDisk would. Gives the message of an automatic mount that was refused or failed; the disk
// has arrived all the same.
std::optional<std::string> disk_arrived(const std::filesystem::path& world_dir,
                                        const std::string& disk, bool mount);

} // namespace pelmor::sim
