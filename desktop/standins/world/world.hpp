#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

// The simulated Mac: a folder holding a state file, one backing image file per disk and one
// folder per mounted volume. The stand-in tools (and, on Linux, the program's Disk Arbitration
// layer) find it through PELMOR_SIM_WORLD.
//
//   state.json      the disks, the mounts, and sections other tools keep (Wi-Fi, authopen)
//   lock            flock()ed by every run that reads or changes the world
//   disks/<id>.img  a disk's backing file; its partitions are read from its MBR or GPT
//   Volumes/<name>  the folder of a mounted FAT volume

template <class T>
using SimResult = std::expected<T, std::string>;

inline constexpr std::string_view kWorldVariable = "PELMOR_SIM_WORLD";

// One whole disk.
struct SimDisk {
    std::string identifier; // disk0, disk2, ...
    std::string media_name;
    std::string bus_protocol;
    bool internal = false;
    bool removable_media = true;
    bool ejectable = true;
    bool removable_or_external = true;
    bool writable = true;
    bool attached = true;
    std::uint64_t size = 0;
    // The backing file, relative to the world folder.
    std::string image;
};

// A file or folder of a mounted volume as it was when the volume was mounted (or last synced),
// so an unmount can tell what was added, changed or removed.
struct FileStamp {
    bool directory = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// One mounted volume.
struct SimMount {
    std::string partition; // disk2s1
    std::filesystem::path mount_point;
    bool read_only = false;
    // Relative path (with "/" separators) to stamp.
    std::map<std::string, FileStamp> files;
};

// The loaded state of a world. Changes are kept in memory until `save`. Callers hold a
// `WorldLock` from `load` until they are done (and past `save` when they change anything).
class World {
public:
    // Creates a new, empty world in `dir` (made when missing); fails when one exists there.
    static SimResult<World> create(const std::filesystem::path& dir);
    // Loads the world in `dir`.
    static SimResult<World> load(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path image_path(const SimDisk& disk) const { return m_dir / disk.image; }
    std::filesystem::path volumes_dir() const { return m_dir / "Volumes"; }

    std::vector<SimDisk>& disks() { return m_disks; }
    const std::vector<SimDisk>& disks() const { return m_disks; }
    // The disk with this identifier, attached or not.
    SimDisk* find_disk(std::string_view identifier);
    const SimDisk* find_disk(std::string_view identifier) const;
    // The next free card identifier: disk2 or one above the highest in use.
    std::string next_disk_identifier() const;

    std::vector<SimMount>& mounts() { return m_mounts; }
    const std::vector<SimMount>& mounts() const { return m_mounts; }
    const SimMount* find_mount(std::string_view partition) const;

    // The state file's other sections, kept as they are, for the tools that own them
    // (for example "wifi" and "authopen").
    nlohmann::json& section(const std::string& name) { return m_sections[name]; }

    // Writes the state file (atomically, through a rename).
    SimResult<void> save() const;

private:
    explicit World(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    std::filesystem::path m_dir;
    std::vector<SimDisk> m_disks;
    std::vector<SimMount> m_mounts;
    nlohmann::json m_sections = nlohmann::json::object();
};

// An exclusive or shared flock() on the world's lock file, held until destruction.
class WorldLock {
public:
    enum class Mode { Shared, Exclusive };
    static SimResult<WorldLock> acquire(const std::filesystem::path& dir, Mode mode);

    WorldLock(WorldLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    WorldLock& operator=(WorldLock&&) = delete;
    WorldLock(const WorldLock&) = delete;
    ~WorldLock();

private:
    explicit WorldLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Loads the world in `dir` under a shared lock, which is released once it is read: for a look
// that changes nothing.
SimResult<World> read_world(const std::filesystem::path& dir);

// Runs `change` on the world in `dir` under the exclusive lock and saves the world afterwards,
// also when the change failed half-way, so what was done stays recorded. The change's failure
// wins over a failure to save.
template <class Change>
SimResult<void> change_world(const std::filesystem::path& dir, Change&& change) {
    auto lock = WorldLock::acquire(dir, WorldLock::Mode::Exclusive);
    if (!lock)
        return std::unexpected(lock.error());
    auto world = World::load(dir);
    if (!world)
        return std::unexpected(world.error());
    SimResult<void> outcome = change(*world);
    if (auto saved = world->save(); !saved && outcome)
        return saved;
    return outcome;
}

// The end of a stand-in tool's main: flushes standard output and, for a failure, writes its
// message (after `prefix`) as one line to standard error. Gives the exit status, 1 for a
// failure.
int finish_tool(const SimResult<void>& outcome, std::string_view prefix = {});

// The world folder named by PELMOR_SIM_WORLD.
SimResult<std::filesystem::path> world_dir_from_environment();

// Parses a whole-disk or partition identifier, with or without "/dev/" or "/dev/r" before it:
// disk2 gives {disk2, none}, /dev/disk2s1 gives {disk2, 1}. Nothing for any other text.
struct DeviceName {
    std::string disk;
    std::optional<unsigned> partition;
};
std::optional<DeviceName> parse_device_name(std::string_view text);

} // namespace pelmor::sim
