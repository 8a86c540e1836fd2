// pelmor-sim: creates and changes a simulated Mac (see world/world.hpp). The world folder is the
// one given with --world, or else PELMOR_SIM_WORLD.
//
//   pelmor-sim [--world DIR] init [--disk0-size SIZE]
//   pelmor-sim [--world DIR] add-card [--size SIZE] [--media-name NAME] [--bus BUS]
//       [--removable yes|no] [--ejectable yes|no] [--external yes|no] [--internal yes|no]
//       [--read-only] [--blank] [--label LABEL] [--detached] [--device DISK]
//                                                                  prints the new disk's id
//   pelmor-sim [--world DIR] detach|attach DISK
//   pelmor-sim [--world DIR] write-protect DISK [on|off]
//   pelmor-sim [--world DIR] list
//   pelmor-sim [--world DIR] wifi ...      the Wi-Fi state (tools/sim_wifi.cpp)
//   pelmor-sim [--world DIR] authopen ...  what the stand-in authopen does (sim_authopen.hpp)
//   pelmor-sim [--world DIR] hold|release TOOL [ARGS...]
//   pelmor-sim [--world DIR] held [--timeout MS] TOOL [ARGS...]
//                                          stops the next run of a stand-in at a known point
//                                          (world/holds.hpp); `held` waits until one is stopped
//
// A new card takes the next free name, or the one that --device gives. macOS gives a freed name to
// the next disk that appears, so a card swapped for another disk can leave that disk under the
// card's old name: --device names a disk that is detached or not in the world at all, and a
// detached disk that held it takes a new name (it would on a Mac when it came back).
//
// `attach` inserts the card as macOS sees it: the program's Disk Arbitration sessions hear that it
// appeared, and its FAT volumes are mounted (each after their approval). `detach` ejects it: its
// volumes are written back and unmounted, then the sessions hear that it disappeared.
//
// SIZE is a number of bytes with an optional K, M, G or T (powers of 1024).

#include "sim_authopen.hpp"
#include "sim_wifi.hpp"
#include "world/da_sessions.hpp"
#include "world/disk_images.hpp"
#include "world/holds.hpp"
#include "world/mount_approval.hpp"
#include "world/partitions.hpp"
#include "world/volumes.hpp"
#include "world/world.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim = pelmor::sim;
namespace fs = std::filesystem;

namespace {

using Outcome = sim::SimResult<void>;

constexpr std::string_view kHoldUsage =
    "       pelmor-sim [--world DIR] hold|release TOOL [ARGS...]\n"
    "       pelmor-sim [--world DIR] held [--timeout MS] TOOL [ARGS...]\n";

std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789KMGTkmgt") != std::string::npos)
        return std::nullopt;
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (...) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    if (unit.size() > 1)
        return std::nullopt;
    const std::map<char, int> shifts = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40},
                                        {'k', 10}, {'m', 20}, {'g', 30}, {'t', 40}};
    if (!unit.empty()) {
        const int shift = shifts.at(unit[0]);
        if (value > (std::uint64_t(-1) >> shift))
            return std::nullopt;
        value <<= shift;
    }
    return value;
}

std::optional<bool> parse_flag(const std::string& text) {
    if (text == "yes" || text == "on" || text == "true")
        return true;
    if (text == "no" || text == "off" || text == "false")
        return false;
    return std::nullopt;
}

// Options of the form --name value (or --name alone for the switches listed).
class Options {
public:
    static sim::SimResult<Options> parse(const std::vector<std::string>& args,
                                         const std::vector<std::string>& switches,
                                         const std::vector<std::string>& valued) {
        Options options;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (!arg.starts_with("--")) {
                options.m_positional.push_back(arg);
                continue;
            }
            const std::string name = arg.substr(2);
            if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
                options.m_values[name] = "yes";
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (i + 1 >= args.size())
                    return fail("option " + arg + " needs a value");
                options.m_values[name] = args[++i];
            } else {
                return fail("unknown option " + arg);
            }
        }
        return options;
    }

    std::optional<std::string> get(const std::string& name) const {
        const auto it = m_values.find(name);
        return it == m_values.end() ? std::nullopt : std::optional(it->second);
    }
    const std::vector<std::string>& positional() const { return m_positional; }

private:
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_positional;
};

Outcome init(const fs::path& dir, const std::vector<std::string>& args) {
    auto options = Options::parse(args, {}, {"disk0-size"});
    if (!options)
        return fail(options.error());
    std::uint64_t size = 500ull << 30;
    if (auto text = options->get("disk0-size")) {
        auto parsed = parse_size(*text);
        if (!parsed)
            return fail("invalid size " + *text);
        size = *parsed;
    }
    auto world = sim::World::create(dir);
    if (!world)
        return fail(world.error());
    auto lock = sim::WorldLock::acquire(dir, sim::WorldLock::Mode::Exclusive);
    if (!lock)
        return fail(lock.error());
    sim::SimDisk disk0;
    disk0.identifier = "disk0";
    disk0.media_name = "APPLE SSD AP0512Q";
    disk0.bus_protocol = "Apple Fabric";
    disk0.internal = true;
    disk0.removable_media = false;
    disk0.ejectable = false;
    disk0.removable_or_external = false;
    disk0.size = size;
    disk0.image = "disks/disk0.img";
    if (auto made = sim::create_blank_image(world->image_path(disk0), size); !made)
        return made;
    if (auto formatted = sim::format_internal_disk(world->image_path(disk0), size); !formatted)
        return formatted;
    world->disks().push_back(disk0);
    world->section("wifi") = nlohmann::json::object();
    world->section("authopen") = nlohmann::json::object();
    return world->save();
}

// Makes `identifier` free for a new disk: a detached disk that holds it takes the next free name,
// its backing file renamed with it. An attached disk keeps its name, and the new one is refused.
Outcome free_disk_name(sim::World& world, const std::string& identifier) {
    sim::SimDisk* holder = world.find_disk(identifier);
    if (holder == nullptr)
        return {};
    if (holder->attached)
        return fail(identifier + " is attached; detach it first");
    const std::string renamed = world.next_disk_identifier();
    const std::string image = "disks/" + renamed + ".img";
    std::error_code error;
    fs::rename(world.image_path(*holder), world.dir() / image, error);
    if (error)
        return fail("cannot rename " + world.image_path(*holder).string() + ": " + error.message());
    holder->identifier = renamed;
    holder->image = image;
    std::cerr << "pelmor-sim: the detached " << identifier << " is now " << renamed << '\n';
    return {};
}

Outcome add_card(const fs::path& dir, const std::vector<std::string>& args) {
    auto options = Options::parse(args, {"read-only", "blank", "detached"},
                                  {"size", "media-name", "bus", "removable", "ejectable",
                                   "external", "internal", "label", "device"});
    if (!options)
        return fail(options.error());
    if (!options->positional().empty())
        return fail("unexpected argument " + options->positional().front());
    sim::SimDisk disk;
    disk.media_name = options->get("media-name").value_or("SD Card Reader");
    disk.bus_protocol = options->get("bus").value_or("USB");
    disk.size = 32ull << 30;
    if (auto text = options->get("size")) {
        auto parsed = parse_size(*text);
        if (!parsed || *parsed == 0)
            return fail("invalid size " + *text);
        disk.size = *parsed;
    }
    for (auto [name, field] :
         {std::pair{"removable", &disk.removable_media}, std::pair{"ejectable", &disk.ejectable},
          std::pair{"external", &disk.removable_or_external},
          std::pair{"internal", &disk.internal}}) {
        if (auto text = options->get(name)) {
            auto flag = parse_flag(*text);
            if (!flag)
                return fail("option --" + std::string(name) + " takes yes or no");
            *field = *flag;
        }
    }
    disk.writable = !options->get("read-only");
    disk.attached = !options->get("detached");
    const std::string label = options->get("label").value_or("PELMOR");

    const auto wanted = options->get("device");
    if (wanted) {
        const auto name = sim::parse_device_name(*wanted);
        if (!name || name->partition || name->disk != *wanted || name->disk == "disk0")
            return fail("--device takes a whole-disk name such as disk2, not " + *wanted);
    }

    std::string identifier;
    auto done = sim::change_world(dir, [&](sim::World& world) -> Outcome {
        disk.identifier = wanted ? *wanted : world.next_disk_identifier();
        if (wanted)
            if (auto freed = free_disk_name(world, *wanted); !freed)
                return freed;
        disk.image = "disks/" + disk.identifier + ".img";
        const fs::path image = world.image_path(disk);
        if (auto made = sim::create_blank_image(image, disk.size); !made)
            return made;
        if (!options->get("blank"))
            if (auto formatted = sim::format_fat32_card(image, disk.size, label); !formatted) {
                fs::remove(image);
                return formatted;
            }
        world.disks().push_back(disk);
        identifier = disk.identifier;
        return {};
    });
    if (!done)
        return done;
    std::cout << identifier << '\n';
    // A new attached card appears to the program's sessions; it is not mounted until asked.
    if (!options->get("detached"))
        if (auto failed = sim::disk_arrived(dir, identifier, false))
            std::cerr << "pelmor-sim: " << *failed << '\n';
    return done;
}

template <class Change>
Outcome change_disk(const fs::path& dir, const std::string& identifier, Change&& change) {
    return sim::change_world(dir, [&](sim::World& world) -> Outcome {
        sim::SimDisk* disk = world.find_disk(identifier);
        if (disk == nullptr)
            return fail("no disk " + identifier + " in this world");
        return change(world, *disk);
    });
}

Outcome list(const fs::path& dir) {
    auto world = sim::read_world(dir);
    if (!world)
        return fail(world.error());
    for (const auto& disk : world->disks()) {
        std::printf("%-7s %-9s %-9s %14llu  %-14s %s\n", disk.identifier.c_str(),
                    disk.attached ? "attached" : "detached", disk.writable ? "writable" : "locked",
                    static_cast<unsigned long long>(disk.size), disk.bus_protocol.c_str(),
                    disk.media_name.c_str());
        auto table = sim::read_partition_table(world->image_path(disk), disk.identifier);
        if (!table)
            continue;
        for (const auto& partition : table->partitions) {
            const auto* mount = world->find_mount(partition.identifier);
            std::printf("  %-10s %-22s %14llu  %s\n", partition.identifier.c_str(),
                        partition.content.c_str(), static_cast<unsigned long long>(partition.size),
                        mount ? mount->mount_point.c_str() : "");
        }
    }
    return {};
}

// hold TOOL ARGS..., held [--timeout MS] TOOL ARGS..., release TOOL ARGS... (world/holds.hpp).
Outcome hold_command(const fs::path& dir, const std::string& command,
                     std::vector<std::string> args) {
    std::chrono::milliseconds timeout{60000};
    if (command == "held" && args.size() >= 2 && args[0] == "--timeout") {
        const auto ms = parse_size(args[1]);
        if (!ms || args[1].find_first_not_of("0123456789") != std::string::npos)
            return fail("--timeout takes a number of milliseconds");
        timeout = std::chrono::milliseconds(*ms);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return fail(std::string(kHoldUsage));
    const std::string tool = args.front();
    const std::string text = sim::run_text(tool, {args.begin() + 1, args.end()});
    if (command == "hold")
        return sim::arm_hold(dir, text);
    if (command == "release")
        return sim::release_hold(dir, text);
    if (!sim::wait_until_held(dir, text, timeout))
        return fail("no run of `" + text + "` was held within " + std::to_string(timeout.count()) +
                    " ms");
    return {};
}

const std::string kUsage =
    "usage: pelmor-sim [--world DIR] init [--disk0-size SIZE]\n"
    "       pelmor-sim [--world DIR] add-card [--size SIZE] [--media-name NAME] [--bus BUS]\n"
    "           [--removable yes|no] [--ejectable yes|no] [--external yes|no]\n"
    "           [--internal yes|no] [--read-only] [--blank] [--label LABEL] [--detached]\n"
    "           [--device DISK]\n"
    "       pelmor-sim [--world DIR] detach|attach DISK\n"
    "       pelmor-sim [--world DIR] write-protect DISK [on|off]\n"
    "       pelmor-sim [--world DIR] list\n" +
    std::string(sim::kAuthopenUsage) + std::string(kHoldUsage);

Outcome run(std::vector<std::string> args) {
    std::optional<fs::path> dir;
    if (args.size() >= 2 && args[0] == "--world") {
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (auto from_environment = sim::world_dir_from_environment()) {
        dir = *from_environment;
    }
    if (args.empty())
        return fail(std::string(kUsage));
    if (!dir)
        return fail("no world: give --world DIR or set PELMOR_SIM_WORLD");
    const std::string command = args.front();
    args.erase(args.begin());

    if (command == "init")
        return init(*dir, args);
    if (command == "add-card")
        return add_card(*dir, args);
    if (command == "list")
        return list(*dir);
    if (command == "wifi")
        return sim::run_wifi_command(*dir, args);
    if (command == "authopen")
        return sim::authopen_command(*dir, args);
    if (command == "hold" || command == "held" || command == "release")
        return hold_command(*dir, command, args);
    if (command == "detach" || command == "attach") {
        if (args.size() != 1)
            return fail(std::string(kUsage));
        const bool attach = command == "attach";
        // The names under which a detached disk goes away, partitions before the whole disk.
        std::vector<std::string> gone;
        auto changed =
            change_disk(*dir, args[0], [&](sim::World& world, sim::SimDisk& disk) -> Outcome {
                // A card is ejected cleanly: its volumes are written back before it goes.
                if (!attach && disk.attached) {
                    if (auto unmounted = sim::unmount_disk_volumes(world, disk.identifier);
                        !unmounted)
                        return unmounted;
                    auto names = sim::disk_and_partition_names(world, disk);
                    gone = names ? std::move(*names) : std::vector<std::string>{disk.identifier};
                    std::reverse(gone.begin(), gone.end());
                }
                disk.attached = attach;
                return {};
            });
        if (changed && attach)
            if (auto refused = sim::disk_arrived(*dir, args[0], true))
                std::cerr << "pelmor-sim: " << *refused << '\n';
        // Like macOS, the program's sessions hear that the disk is gone once it is.
        if (changed && !attach)
            sim::tell_sessions_disappeared(*dir, gone);
        return changed;
    }
    if (command == "write-protect") {
        if (args.empty() || args.size() > 2)
            return fail(std::string(kUsage));
        const auto flag = args.size() == 2 ? parse_flag(args[1]) : std::optional(true);
        if (!flag)
            return fail("write-protect takes on or off");
        return change_disk(*dir, args[0], [&](sim::World&, sim::SimDisk& disk) -> Outcome {
            disk.writable = !*flag;
            return {};
        });
    }
    return fail("unknown command " + command + "\n" + std::string(kUsage));
}

} // namespace

int main(int argc, char** argv) {
    return sim::finish_tool(run(std::vector<std::string>(argv + 1, argv + argc)), "pelmor-sim: ");
}
