// The stand-in for macOS diskutil: answers the commands the program runs ("list", "info",
// "unmountDisk", "mountDisk", "mount", "unmount") from the simulated Mac named by
// PELMOR_SIM_WORLD. Like the real tool it prints property lists with "-plist" and ends with
// status 1 and a message on standard error when it fails. A run that a test holds
// (`pelmor-sim hold diskutil ARGS...`) waits before it does anything until it is released.

#include "plist_writer.hpp"
#include "world/holds.hpp"
#include "world/mount_approval.hpp"
#include "world/partitions.hpp"
#include "world/volumes.hpp"
#include "world/world.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

template <class T>
using Outcome = sim::SimResult<T>;

// fail returns the error side of an Outcome, so each check can hand it straight back as the
// function's result.
std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// One looked-up device, held by value: the whole disk, the partition table read from its image,
// and the partition only when the node named one.
struct Found {
    sim::SimDisk disk;
    sim::PartitionTable table;
    std::optional<sim::SimPartition> partition;
};

// Skips the four letters of the "disk" prefix and reads the number, so disk10 sorts after disk9
// where a text comparison would put it before disk2; std::stoul throws if no digits follow the
// prefix.
unsigned disk_number(const std::string& identifier) {
    return static_cast<unsigned>(std::stoul(identifier.substr(4)));
}

// Finds an attached disk (and partition) by device node; a detached card is unknown.
Outcome<Found> find_device(const sim::World& world, const std::string& node) {
    const auto name = sim::parse_device_name(node);
    // A node that does not parse, names no disk in the world, or names a detached disk all fail
    // with the same "Unable to find disk" text.
    const sim::SimDisk* disk = name ? world.find_disk(name->disk) : nullptr;
    if (disk == nullptr || !disk->attached)
        return fail("Unable to find disk " + node);
    // The table is read from the disk's backing image on every lookup, and a read error fails the
    // command with that error appended.
    auto table = sim::read_partition_table(world.image_path(*disk), disk->identifier);
    if (!table)
        return fail("Unable to read disk " + disk->identifier + ": " + table.error());
    Found found{*disk, std::move(*table), std::nullopt};
    // name is set here, since the disk was found through it; a partition index absent from the
    // table fails like an unknown disk.
    if (name->partition) {
        for (const auto& partition : found.table.partitions)
            if (partition.index == *name->partition)
                found.partition = partition;
        if (!found.partition)
            return fail("Unable to find disk " + node);
    }
    return found;
}

// A mounted volume takes its mount point's last component, so a mount at /Volumes/PELMOR 1 gives
// "PELMOR 1". Otherwise a FAT partition uses its label, or "Untitled" when the label is blank. Any
// other file system uses the bare label, which may be empty.
std::string volume_name(const sim::World& world, const sim::SimPartition& partition) {
    if (const auto* mount = world.find_mount(partition.identifier))
        return mount->mount_point.filename().string();
    if (sim::is_fat(partition.filesystem))
        return partition.label.empty() ? "Untitled" : partition.label;
    return partition.label;
}

// Only the FAT kinds have a display name; every other kind yields an empty string, and
// partition_info calls this only after is_fat.
std::string filesystem_name(sim::FilesystemKind kind) {
    switch (kind) {
    case sim::FilesystemKind::Fat12:
        return "MS-DOS FAT12";
    case sim::FilesystemKind::Fat16:
        return "MS-DOS FAT16";
    case sim::FilesystemKind::Fat32:
        return "MS-DOS FAT32";
    default:
        return {};
    }
}

// These keys are shared by the whole-disk and partition dictionaries and all come from the disk,
// so a partition reports its parent's media flags. DeviceBlockSize is fixed at 512 and SolidState
// follows Internal.
sim::PlistDict common_media_keys(const sim::SimDisk& disk) {
    return {
        {"BusProtocol", disk.bus_protocol},
        {"DeviceBlockSize", std::uint64_t{512}},
        {"Ejectable", disk.ejectable},
        {"EjectableOnly", disk.ejectable},
        {"Internal", disk.internal},
        {"OSInternalMedia", disk.internal},
        {"Removable", disk.removable_media},
        {"RemovableMedia", disk.removable_media},
        {"RemovableMediaOrExternalDevice", disk.removable_or_external},
        {"SMARTStatus", "Not Supported"},
        {"SolidState", disk.internal},
        {"VirtualOrPhysical", "Physical"},
        {"WritableMedia", disk.writable},
    };
}

sim::PlistDict whole_disk_info(const Found& found) {
    const sim::SimDisk& disk = found.disk;
    sim::PlistDict info = common_media_keys(disk);
    // These are appended after the common keys, and -plist keeps that order. The whole disk
    // reports no volume name, zero free space and volume size, and WritableVolume false.
    const std::pair<std::string, sim::PlistItem> more[] = {
        {"Bootable", false},
        {"Content", sim::scheme_content(found.table.scheme)},
        {"DeviceIdentifier", disk.identifier},
        {"DeviceNode", "/dev/" + disk.identifier},
        {"FreeSpace", std::uint64_t{0}},
        {"GlobalPermissionsEnabled", false},
        {"IOKitSize", disk.size},
        {"IORegistryEntryName", disk.media_name + " Media"},
        {"LowLevelFormatSupported", false},
        {"MediaName", disk.media_name},
        {"MediaType", "Generic"},
        {"ParentWholeDisk", disk.identifier},
        {"PartitionMapPartition", false},
        {"Size", disk.size},
        {"SupportsGlobalPermissionsDisable", false},
        {"TotalSize", disk.size},
        {"VolumeName", ""},
        {"VolumeSize", std::uint64_t{0}},
        {"WholeDisk", true},
        {"Writable", disk.writable},
        {"WritableVolume", false},
    };
    info.insert(info.end(), std::begin(more), std::end(more));
    return info;
}

sim::PlistDict partition_info(const sim::World& world, const Found& found) {
    const sim::SimDisk& disk = found.disk;
    // found.partition must be set; info calls this only for partition nodes.
    const sim::SimPartition& partition = *found.partition;
    sim::PlistDict info = common_media_keys(disk);
    const auto* mount = world.find_mount(partition.identifier);
    const std::pair<std::string, sim::PlistItem> more[] = {
        {"Content", partition.content},
        {"DeviceIdentifier", partition.identifier},
        {"DeviceNode", "/dev/" + partition.identifier},
        {"MediaName", ""},
        {"ParentWholeDisk", disk.identifier},
        {"PartitionMapPartition", true},
        {"Size", partition.size},
        {"TotalSize", partition.size},
        {"VolumeName", volume_name(world, partition)},
        {"WholeDisk", false},
        {"Writable", disk.writable && mount != nullptr && !mount->read_only},
        {"WritableVolume", disk.writable && mount != nullptr && !mount->read_only},
    };
    info.insert(info.end(), std::begin(more), std::end(more));
    // substr(7) drops the "MS-DOS " prefix, so "MS-DOS FAT32" becomes "MS-DOS (FAT32)".
    if (sim::is_fat(partition.filesystem)) {
        info.emplace_back("FilesystemType", "msdos");
        info.emplace_back("FilesystemName", filesystem_name(partition.filesystem));
        info.emplace_back("FilesystemUserVisibleName",
                          "MS-DOS (" + filesystem_name(partition.filesystem).substr(7) + ")");
    }
    // An unmounted volume has no MountPoint key at all.
    if (mount != nullptr)
        info.emplace_back("MountPoint", mount->mount_point.string());
    return info;
}

// Builds one AllDisksAndPartitions entry. Within each partition item, VolumeName is left out when
// empty and MountPoint when the partition is unmounted.
sim::PlistDict disk_list_entry(const sim::World& world, const Found& found) {
    sim::PlistDict entry = {
        {"Content", sim::scheme_content(found.table.scheme)},
        {"DeviceIdentifier", found.disk.identifier},
        {"OSInternal", found.disk.internal},
        {"Size", found.disk.size},
    };
    // A disk with no partition scheme gets no Partitions key at all.
    if (found.table.scheme == sim::PartitionScheme::None)
        return entry;
    sim::PlistArray partitions;
    for (const auto& partition : found.table.partitions) {
        sim::PlistDict item = {
            {"Content", partition.content},
            {"DeviceIdentifier", partition.identifier},
            {"Size", partition.size},
        };
        if (const auto name = volume_name(world, partition); !name.empty())
            item.emplace_back("VolumeName", name);
        if (const auto* mount = world.find_mount(partition.identifier))
            item.emplace_back("MountPoint", mount->mount_point.string());
        partitions.emplace_back(std::move(item));
    }
    entry.emplace_back("Partitions", std::move(partitions));
    return entry;
}

std::string human_size(std::uint64_t bytes) {
    char text[32];
    // Decimal gigabytes to one digit: 32 GiB, which is 34359738368 bytes, prints "34.4 GB".
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    return text;
}

// "list [-plist] [physical | device node]".
Outcome<void> list(const sim::World& world, bool plist, const std::optional<std::string>& which) {
    std::vector<Found> shown;
    // The word "physical" behaves exactly like giving no filter: every attached disk is shown.
    if (which && *which != "physical") {
        auto found = find_device(world, *which);
        if (!found)
            return std::unexpected(found.error());
        // A partition node is refused, because the listing is built per whole disk.
        if (found->partition)
            return fail("Unable to find disk " + *which);
        shown.push_back(std::move(*found));
    } else {
        std::vector<sim::SimDisk> disks;
        for (const auto& disk : world.disks())
            if (disk.attached)
                disks.push_back(disk);
        // Attached disks are shown in numeric order. A disk whose table cannot be read aborts the
        // whole listing rather than being skipped.
        std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
            return disk_number(a.identifier) < disk_number(b.identifier);
        });
        for (const auto& disk : disks) {
            auto found = find_device(world, disk.identifier);
            if (!found)
                return std::unexpected(found.error());
            shown.push_back(std::move(*found));
        }
    }

    if (!plist) {
        for (const auto& found : shown) {
            std::cout << "/dev/" << found.disk.identifier << " ("
                      << (found.disk.internal ? "internal" : "external") << ", physical):\n";
            std::cout << "   #:  TYPE                     NAME           SIZE        IDENTIFIER\n";
            // Row 0 is the partition map itself with an empty name column, followed by one row per
            // partition at its table index.
            std::printf("   0:  %-24s %-14s %-11s %s\n",
                        sim::scheme_content(found.table.scheme).c_str(), "",
                        human_size(found.disk.size).c_str(), found.disk.identifier.c_str());
            for (const auto& partition : found.table.partitions)
                std::printf("   %u:  %-24s %-14s %-11s %s\n", partition.index,
                            partition.content.c_str(), volume_name(world, partition).c_str(),
                            human_size(partition.size).c_str(), partition.identifier.c_str());
            std::cout << '\n';
        }
        return {};
    }

    // AllDisks interleaves each disk with its partitions, while WholeDisks holds only the disks.
    // VolumesFromDisks holds mounted volumes only, named by their mount point's last component.
    sim::PlistArray all_disks, whole_disks, volumes, entries;
    for (const auto& found : shown) {
        all_disks.emplace_back(found.disk.identifier);
        whole_disks.emplace_back(found.disk.identifier);
        for (const auto& partition : found.table.partitions) {
            all_disks.emplace_back(partition.identifier);
            if (const auto* mount = world.find_mount(partition.identifier))
                volumes.emplace_back(mount->mount_point.filename().string());
        }
        entries.emplace_back(disk_list_entry(world, found));
    }
    std::cout << sim::write_plist(sim::PlistDict{
        {"AllDisks", std::move(all_disks)},
        {"AllDisksAndPartitions", std::move(entries)},
        {"VolumesFromDisks", std::move(volumes)},
        {"WholeDisks", std::move(whole_disks)},
    });
    return {};
}

// "info [-plist] <device node>".
Outcome<void> info(const sim::World& world, bool plist, const std::string& node) {
    auto found = find_device(world, node);
    if (!found)
        return std::unexpected(found.error());
    const sim::PlistDict dict =
        found->partition ? partition_info(world, *found) : whole_disk_info(*found);
    if (plist) {
        std::cout << sim::write_plist(dict);
        return {};
    }
    // The text form sorts a copy by key. Bools print Yes or No, and a value of any other type than
    // string, number or bool prints nothing after the colon.
    auto sorted = dict;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, item] : sorted) {
        std::cout << "   " << key << ": ";
        if (const auto* text = std::get_if<std::string>(&item.value))
            std::cout << *text;
        else if (const auto* number = std::get_if<std::uint64_t>(&item.value))
            std::cout << *number;
        else if (const auto* flag = std::get_if<bool>(&item.value))
            std::cout << (*flag ? "Yes" : "No");
        std::cout << '\n';
    }
    return {};
}

// Looks a device node up in the world as it is now, without keeping the lock.
Outcome<Found> look_up(const std::filesystem::path& dir, const std::string& node) {
    // The world is only read here, and Found holds copies, so the result stays usable after this
    // snapshot is gone.
    auto world = sim::read_world(dir);
    if (!world)
        return std::unexpected(world.error());
    return find_device(*world, node);
}

// "unmountDisk [force] <node>": every mounted volume of the whole disk, written back first.
Outcome<void> unmount_disk(const std::filesystem::path& dir, const std::string& node) {
    std::string whole;
    // The lookup and the unmount run inside one change_world call, against the same world. Any
    // node on the disk, partition or whole, unmounts every volume of the whole disk.
    auto done = sim::change_world(dir, [&](sim::World& world) -> Outcome<void> {
        auto found = find_device(world, node);
        if (!found)
            return std::unexpected(found.error());
        // This is captured so the success message names the whole disk even when the node named a
        // partition.
        whole = found->disk.identifier;
        if (auto unmounted = sim::unmount_disk_volumes(world, whole); !unmounted)
            return fail("Could not unmount " + whole + ": " + unmounted.error());
        return {};
    });
    if (done)
        std::cout << "All volumes on " << whole << " unmounted\n";
    return done;
}

// "unmount [force] <partition node>".
Outcome<void> unmount(const std::filesystem::path& dir, const std::string& node) {
    std::string name;
    auto done = sim::change_world(dir, [&](sim::World& world) -> Outcome<void> {
        auto found = find_device(world, node);
        if (!found)
            return std::unexpected(found.error());
        if (!found->partition)
            return fail("Could not unmount " + found->disk.identifier +
                        ": use unmountDisk for a whole disk");
        const auto* mount = world.find_mount(found->partition->identifier);
        if (mount == nullptr)
            return fail("Could not unmount " + found->partition->identifier + ": not mounted");
        // The name is read before unmount_volume changes the world that mount points into.
        name = mount->mount_point.filename().string();
        if (auto unmounted = sim::unmount_volume(world, found->partition->identifier); !unmounted)
            return fail("Could not unmount " + found->partition->identifier + ": " +
                        unmounted.error());
        return {};
    });
    if (done)
        std::cout << "Unmounted " << name << " (" << node.substr(node.rfind('/') + 1) << ")\n";
    return done;
}

// "mount <partition node>".
Outcome<void> mount(const std::filesystem::path& dir, const std::string& node) {
    // The checks run on a snapshot, so a whole disk or a non-FAT partition fails before
    // mount_with_approval is called.
    auto found = look_up(dir, node);
    if (!found)
        return std::unexpected(found.error());
    if (!found->partition)
        return fail("Could not mount " + found->disk.identifier +
                    ": a whole disk holds no file system; name a partition");
    if (!sim::is_fat(found->partition->filesystem))
        return fail("Could not mount " + found->partition->identifier +
                    ": file system not recognised");
    auto names =
        sim::mount_with_approval(dir, found->disk.identifier, {found->partition->identifier});
    if (!names)
        return std::unexpected(names.error());
    std::cout << "Mounted " << names->front() << " (" << found->partition->identifier << ")\n";
    return {};
}

// "mountDisk <node>": every FAT partition of the whole disk, each after the approval of the
// program's Disk Arbitration sessions. A disk without one mounts nothing.
Outcome<void> mount_disk(const std::filesystem::path& dir, const std::string& node) {
    auto found = look_up(dir, node);
    if (!found)
        return std::unexpected(found.error());
    // Non-FAT partitions are skipped without any message.
    std::vector<std::string> partitions;
    for (const auto& partition : found->table.partitions)
        if (sim::is_fat(partition.filesystem))
            partitions.push_back(partition.identifier);
    // A refusal or failure names the volume it stopped at.
    auto names = sim::mount_with_approval(dir, found->disk.identifier, partitions);
    if (!names)
        return std::unexpected(names.error());
    std::cout << "Mounted the volumes of " << found->disk.identifier << '\n';
    return {};
}

constexpr std::string_view kUsage = "Usage: diskutil list [-plist] [physical | <device>]\n"
                                    "       diskutil info [-plist] <device>\n"
                                    "       diskutil unmountDisk [force] <device>\n"
                                    "       diskutil unmount [force] <partition>\n"
                                    "       diskutil mountDisk <device>\n"
                                    "       diskutil mount <partition>\n";

Outcome<void> run(std::vector<std::string> args) {
    if (args.empty())
        return fail(std::string(kUsage));
    auto dir = sim::world_dir_from_environment();
    if (!dir)
        return fail(dir.error());
    // A test may stop this very run before it looks at anything (world/holds.hpp).
    sim::stop_at_hold(*dir, sim::run_text("diskutil", args));
    const std::string verb = args.front();
    args.erase(args.begin());

    // A flag is taken only when it is the first remaining argument. So "info disk2 -plist" leaves
    // two arguments and fails the count check with the usage text.
    const auto take_flag = [&](std::string_view flag) {
        if (!args.empty() && args.front() == flag) {
            args.erase(args.begin());
            return true;
        }
        return false;
    };
    if (verb == "list") {
        const bool plist = take_flag("-plist");
        // list accepts at most one filter argument after the optional -plist.
        if (args.size() > 1)
            return fail(std::string(kUsage));
        auto world = sim::read_world(*dir);
        if (!world)
            return std::unexpected(world.error());
        return list(*world, plist,
                    args.empty() ? std::nullopt : std::optional<std::string>(args.front()));
    }
    if (verb == "info") {
        const bool plist = take_flag("-plist");
        if (args.size() != 1)
            return fail(std::string(kUsage));
        auto world = sim::read_world(*dir);
        if (!world)
            return std::unexpected(world.error());
        return info(*world, plist, args.front());
    }
    if (verb == "unmountDisk" || verb == "unmount") {
        // "force" is removed if present and otherwise ignored; the unmount runs the same way with
        // or without it.
        take_flag("force");
        if (args.size() != 1)
            return fail(std::string(kUsage));
        // The unmount commands do not read the world here; each reads and writes it through
        // change_world.
        return verb == "unmountDisk" ? unmount_disk(*dir, args.front())
                                     : unmount(*dir, args.front());
    }
    if (verb == "mountDisk" || verb == "mount") {
        if (args.size() != 1)
            return fail(std::string(kUsage));
        return verb == "mountDisk" ? mount_disk(*dir, args.front()) : mount(*dir, args.front());
    }
    return fail("Unknown command \"" + verb + "\"\n" + std::string(kUsage));
}

} // namespace

int main(int argc, char** argv) {
    // Every argument after the program name goes to run, and finish_tool's result becomes the exit
    // status.
    return sim::finish_tool(run(std::vector<std::string>(argv + 1, argv + argc)));
}
