#include "world/world.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace pelmor::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFile = "state.json";

// Appends strerror's text for an errno value after `what`, for example "cannot open /w/lock:
// Permission denied".
std::string system_error(std::string_view what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

nlohmann::json disk_to_json(const SimDisk& disk) {
    return {
        {"identifier", disk.identifier},
        {"mediaName", disk.media_name},
        {"busProtocol", disk.bus_protocol},
        {"internal", disk.internal},
        {"removableMedia", disk.removable_media},
        {"ejectable", disk.ejectable},
        {"removableOrExternal", disk.removable_or_external},
        {"writable", disk.writable},
        {"attached", disk.attached},
        {"size", disk.size},
        {"image", disk.image},
    };
}

// Every key is required; a missing key or a wrong type throws a json exception, which load reports
// as a damaged state file.
SimDisk disk_from_json(const nlohmann::json& json) {
    SimDisk disk;
    json.at("identifier").get_to(disk.identifier);
    json.at("mediaName").get_to(disk.media_name);
    json.at("busProtocol").get_to(disk.bus_protocol);
    json.at("internal").get_to(disk.internal);
    json.at("removableMedia").get_to(disk.removable_media);
    json.at("ejectable").get_to(disk.ejectable);
    json.at("removableOrExternal").get_to(disk.removable_or_external);
    json.at("writable").get_to(disk.writable);
    json.at("attached").get_to(disk.attached);
    json.at("size").get_to(disk.size);
    json.at("image").get_to(disk.image);
    return disk;
}

nlohmann::json mount_to_json(const SimMount& mount) {
    // Written as one object keyed by relative path, so mount_from_json rebuilds the same map.
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, stamp] : mount.files)
        files[path] = {
            {"directory", stamp.directory}, {"size", stamp.size}, {"mtimeNs", stamp.mtime_ns}};
    return {{"partition", mount.partition},
            {"mountPoint", mount.mount_point.string()},
            {"readOnly", mount.read_only},
            {"files", files}};
}

SimMount mount_from_json(const nlohmann::json& json) {
    SimMount mount;
    json.at("partition").get_to(mount.partition);
    mount.mount_point = json.at("mountPoint").get<std::string>();
    json.at("readOnly").get_to(mount.read_only);
    for (const auto& [path, stamp] : json.at("files").items())
        mount.files[path] = {stamp.at("directory").get<bool>(),
                             stamp.at("size").get<std::uint64_t>(),
                             stamp.at("mtimeNs").get<std::int64_t>()};
    return mount;
}

// Empty text is not all digits, so "disk" and "disk2s" fail parse_device_name.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

SimResult<World> World::create(const fs::path& dir) {
    std::error_code error;
    // The subfolders are made before the state-file check, so a call that fails because a world
    // exists still leaves them created.
    fs::create_directories(dir / "disks", error);
    if (error)
        return std::unexpected("cannot create " + (dir / "disks").string() + ": " +
                               error.message());
    fs::create_directories(dir / "Volumes", error);
    if (error)
        return std::unexpected("cannot create " + (dir / "Volumes").string() + ": " +
                               error.message());
    if (fs::exists(dir / kStateFile))
        return std::unexpected("a world already exists in " + dir.string());
    // The absolute path keeps later paths valid if the working directory changes, and saving the
    // empty state right away makes the folder loadable.
    World world(fs::absolute(dir));
    if (auto saved = world.save(); !saved)
        return std::unexpected(saved.error());
    return world;
}

SimResult<World> World::load(const fs::path& dir) {
    std::ifstream in(dir / kStateFile);
    if (!in)
        return std::unexpected("no simulated Mac in " + dir.string());
    World world(fs::absolute(dir));
    try {
        nlohmann::json state = nlohmann::json::parse(in);
        // "disks" and "mounts" are required; every other key is kept as a section, so other tools'
        // data survives a load and save.
        for (const auto& disk : state.at("disks"))
            world.m_disks.push_back(disk_from_json(disk));
        for (const auto& mount : state.at("mounts"))
            world.m_mounts.push_back(mount_from_json(mount));
        state.erase("disks");
        state.erase("mounts");
        world.m_sections = std::move(state);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected("damaged state file in " + dir.string() + ": " + failure.what());
    }
    return world;
}

SimDisk* World::find_disk(std::string_view identifier) {
    for (auto& disk : m_disks)
        if (disk.identifier == identifier)
            return &disk;
    return nullptr;
}

const SimDisk* World::find_disk(std::string_view identifier) const {
    // The non-const overload changes nothing, so casting away const here only reuses it.
    return const_cast<World*>(this)->find_disk(identifier);
}

std::string World::next_disk_identifier() const {
    // Counting starts at 2, so disk0 and disk1 are never given out. Only whole-disk identifiers
    // count: disk0 and disk4 give disk5, and no disks give disk2.
    unsigned next = 2;
    for (const auto& disk : m_disks) {
        const auto name = parse_device_name(disk.identifier);
        if (name && !name->partition) {
            // parse_device_name guarantees "disk" followed by at most six digits, so substr(4) and
            // stoul cannot fail here.
            const unsigned number = static_cast<unsigned>(std::stoul(name->disk.substr(4)));
            next = std::max(next, number + 1);
        }
    }
    return "disk" + std::to_string(next);
}

const SimMount* World::find_mount(std::string_view partition) const {
    for (const auto& mount : m_mounts)
        if (mount.partition == partition)
            return &mount;
    return nullptr;
}

SimResult<void> World::save() const {
    // The sections are copied first, so the typed "disks" and "mounts" replace any keys of those
    // names.
    nlohmann::json state = m_sections;
    state["disks"] = nlohmann::json::array();
    for (const auto& disk : m_disks)
        state["disks"].push_back(disk_to_json(disk));
    state["mounts"] = nlohmann::json::array();
    for (const auto& mount : m_mounts)
        state["mounts"].push_back(mount_to_json(mount));

    const fs::path target = m_dir / kStateFile;
    // The state goes into a separate file that is renamed over the target, so a reader sees the
    // old or the new state and never half a file. A failed write leaves the old state in place.
    const fs::path temporary = m_dir / "state.json.new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump(2) << '\n';
        if (!out.flush())
            return std::unexpected("cannot write " + temporary.string());
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error)
        return std::unexpected("cannot replace " + target.string() + ": " + error.message());
    return {};
}

SimResult<WorldLock> WorldLock::acquire(const fs::path& dir, Mode mode) {
    const fs::path path = dir / "lock";
    // O_CREAT makes the lock file on first use, and O_CLOEXEC keeps the descriptor, and with it
    // the lock, out of any program this process executes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(system_error("cannot open " + path.string(), errno));
    const int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
    // flock blocks until the lock is granted. An interrupted wait is retried; any other error
    // closes the descriptor.
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR)
            continue;
        const int code = errno;
        ::close(fd);
        return std::unexpected(system_error("cannot lock " + path.string(), code));
    }
    return WorldLock(fd);
}

WorldLock::~WorldLock() {
    // A moved-from lock holds -1; closing the descriptor releases the flock.
    if (m_fd >= 0)
        ::close(m_fd);
}

SimResult<World> read_world(const fs::path& dir) {
    auto lock = WorldLock::acquire(dir, WorldLock::Mode::Shared);
    if (!lock)
        return std::unexpected(lock.error());
    // The lock is released when `lock` goes out of scope on return, right after the load.
    return World::load(dir);
}

int finish_tool(const SimResult<void>& outcome, std::string_view prefix) {
    std::cout.flush();
    if (outcome)
        return 0;
    std::string message = outcome.error();
    // A newline is added only when the message lacks one, so it always ends in exactly one.
    if (!message.ends_with('\n'))
        message += '\n';
    std::cerr << prefix << message;
    return 1;
}

SimResult<fs::path> world_dir_from_environment() {
    const char* value = std::getenv(std::string(kWorldVariable).c_str());
    // An empty value counts the same as an unset one.
    if (value == nullptr || *value == '\0')
        return std::unexpected(std::string(kWorldVariable) +
                               " is not set: no simulated Mac to work on");
    return fs::path(value);
}

std::optional<DeviceName> parse_device_name(std::string_view text) {
    // "/dev/r" is checked first, since "/dev/rdisk2" also starts with "/dev/" and would otherwise
    // leave "rdisk2".
    if (text.starts_with("/dev/r"))
        text.remove_prefix(6);
    else if (text.starts_with("/dev/"))
        text.remove_prefix(5);
    if (!text.starts_with("disk"))
        return std::nullopt;
    const std::string_view rest = text.substr(4);
    // The first 's' splits disk from partition: "disk2s1" gives "2" and "1", while "disks1" leaves
    // an empty number and fails.
    const auto slice = rest.find('s');
    const std::string_view number = rest.substr(0, slice);
    // At most six digits keeps stoul within unsigned. The digits are kept as written, so "disk02"
    // stays "disk02".
    if (!all_digits(number) || number.size() > 6)
        return std::nullopt;
    DeviceName name{"disk" + std::string(number), std::nullopt};
    if (slice == std::string_view::npos)
        return name;
    const std::string_view partition = rest.substr(slice + 1);
    if (!all_digits(partition) || partition.size() > 6)
        return std::nullopt;
    name.partition = static_cast<unsigned>(std::stoul(std::string(partition)));
    // Partition numbers start at 1, so "disk2s0" gives nothing.
    if (*name.partition == 0)
        return std::nullopt;
    return name;
}

} // namespace pelmor::sim
