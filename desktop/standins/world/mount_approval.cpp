/*
 * Brings a disk into the world the way macOS does. Every session is told which names appeared, and
 * then each FAT partition is put to the sessions for approval. Only an approved partition is
 * mounted. Approval is asked outside change_world, while the mount itself happens inside it, so
 * the disk is looked up again there. Partition facts come from reading the backing image each
 * time, not from stored world state.
 */
#include "world/mount_approval.hpp"

#include "world/partitions.hpp"
#include "world/volumes.hpp"

#include <cstdio>

namespace pelmor::sim {

namespace {

// Yields a std::unexpected that converts both into the SimResult<void> of the change_world lambda
// and into the SimResult of the vector below.
std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// The name a volume would be mounted under, for the refusal message.
std::string volume_label(const std::filesystem::path& world_dir, const std::string& whole_disk,
                         const std::string& partition_identifier) {
    // Reads the world afresh and falls back to "Untitled" when the world, the disk or its table
    // cannot be read, or when the partition has no label.
    auto world = read_world(world_dir);
    const SimDisk* disk = world ? world->find_disk(whole_disk) : nullptr;
    if (disk == nullptr)
        return "Untitled";
    auto table = read_partition_table(world->image_path(*disk), disk->identifier);
    if (table)
        for (const auto& partition : table->partitions)
            if (partition.identifier == partition_identifier && !partition.label.empty())
                return partition.label;
    return "Untitled";
}

} // namespace

std::optional<Dissent> approve_mount(const std::filesystem::path& world_dir,
                                     std::string_view bsd_name, std::string_view whole_disk) {
    return ask_sessions_to_approve(world_dir, bsd_name, whole_disk);
}

std::string mount_refusal_message(std::string_view volume_name, std::string_view bsd_name,
                                  const Dissent& dissent) {
    char status[16];
    // A status of 42, for example, prints as "0x0000002A".
    std::snprintf(status, sizeof status, "0x%08X", dissent.status);
    std::string message = "Volume " + std::string(volume_name) + " on " + std::string(bsd_name) +
                          " failed to mount: dissented by a Disk Arbitration client (" +
                          dissent_status_text(dissent.status) + ", " + status + ")";
    // The session's own text is appended only when it gave one, e.g. "...(..., 0x0000002A): busy".
    if (!dissent.text.empty())
        message += ": " + dissent.text;
    return message;
}

SimResult<std::vector<std::string>>
mount_with_approval(const std::filesystem::path& world_dir, const std::string& whole_disk,
                    const std::vector<std::string>& partitions) {
    std::vector<std::string> names;
    for (const auto& identifier : partitions) {
        // Approval comes first and outside change_world. A refusal ends the round at once, and
        // partitions mounted earlier in the loop stay mounted.
        if (const auto dissent = approve_mount(world_dir, identifier, whole_disk))
            return fail(mount_refusal_message(volume_label(world_dir, whole_disk, identifier),
                                              identifier, *dissent));
        auto done = change_world(world_dir, [&](World& world) -> SimResult<void> {
            // The disk is checked again inside the change because it may have been detached while
            // the sessions were being asked.
            const SimDisk* disk = world.find_disk(whole_disk);
            if (disk == nullptr || !disk->attached)
                return fail("Unable to find disk " + identifier);
            // An already mounted partition gives its existing mount point name and is not mounted
            // a second time.
            if (const auto* mount = world.find_mount(identifier)) {
                names.push_back(mount->mount_point.filename().string());
                return {};
            }
            auto table = read_partition_table(world.image_path(*disk), disk->identifier);
            if (!table)
                return fail("Unable to read disk " + disk->identifier + ": " + table.error());
            // The table is read again from the image so that the mount uses the partition as it is
            // now.
            for (const auto& partition : table->partitions) {
                if (partition.identifier != identifier)
                    continue;
                auto mounted = mount_volume(world, *disk, partition);
                if (!mounted)
                    return fail("Could not mount " + identifier + ": " + mounted.error());
                names.push_back(mounted->mount_point.filename().string());
                return {};
            }
            // Also reached when the partition no longer appears in the table.
            return fail("Unable to find disk " + identifier);
        });
        if (!done)
            return std::unexpected(done.error());
    }
    return names;
}

std::optional<std::string> disk_arrived(const std::filesystem::path& world_dir,
                                        const std::string& disk, bool mount) {
    std::vector<std::string> names;
    std::vector<std::string> fat_partitions;
    {
        auto world = read_world(world_dir);
        if (!world)
            return world.error();
        const SimDisk* found = world->find_disk(disk);
        // An unknown or detached disk is not an error: nothing is announced and no message is
        // given.
        if (found == nullptr || !found->attached)
            return std::nullopt;
        auto listed = disk_and_partition_names(*world, *found);
        if (!listed)
            return listed.error();
        names = std::move(*listed);
        auto table = read_partition_table(world->image_path(*found), found->identifier);
        // A table that cannot be read leaves no FAT partitions, but the disk is still announced.
        if (table)
            for (const auto& partition : table->partitions)
                if (is_fat(partition.filesystem))
                    fat_partitions.push_back(partition.identifier);
    }
    tell_sessions_appeared(world_dir, names);
    if (!mount)
        return std::nullopt;
    // With no FAT partitions the loop mounts nothing and gives an empty list.
    if (auto mounted = mount_with_approval(world_dir, disk, fat_partitions); !mounted)
        return mounted.error();
    return std::nullopt;
}

} // namespace pelmor::sim
