#pragma once

// What the flashing tests look at in their own process: its open descriptors, child processes
// and threads, so that a test can show that an operation left nothing behind.

#include "disks_test_support.hpp"
#include "test_hash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelmor::test_support {

// The process's open descriptors and what each refers to.
inline std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code unreadable;
        fds[fd] = std::filesystem::read_symlink(entry.path(), unreadable).string();
    }
    // The listing's own descriptor is gone again.
    std::erase_if(fds, [](const auto& item) { return ::fcntl(item.first, F_GETFD) < 0; });
    return fds;
}

// The process ids of the process's children, running or not yet reaped.
inline std::set<int> child_processes() {
    std::set<int> children;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self)
            children.insert(std::stoi(name));
    }
    return children;
}

// The names of the process's threads.
inline std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

// Everything a finished operation must have released: descriptors, child processes, and the
// threads the program names (a sanitizer's own threads come and go as they please).
struct ProcessResources {
    std::map<int, std::string> descriptors = open_descriptors();
    std::set<int> children = child_processes();
    std::multiset<std::string> threads = named_threads();

    static std::multiset<std::string> named_threads() {
        std::multiset<std::string> names;
        for (const auto& name : thread_names())
            if (name.starts_with("pelmor-"))
                names.insert(name);
        return names;
    }
    bool operator==(const ProcessResources&) const = default;
};

inline void PrintTo(const ProcessResources& resources, std::ostream* out) {
    *out << "descriptors {";
    for (const auto& [fd, target] : resources.descriptors)
        *out << " " << fd << "=" << target;
    *out << " } children {";
    for (int pid : resources.children)
        *out << " " << pid;
    *out << " } threads {";
    for (const auto& name : resources.threads)
        *out << " " << name;
    *out << " }";
}

// A whole file at once (card images are tens of MiB; a character-wise read is slow under the
// sanitizers).
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    std::string bytes(error ? 0 : size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Runs pelmor-sim on the world of the running test and gives everything it wrote.
inline ProcessOutput run_sim(std::vector<std::string> arguments) {
    SpawnOptions options;
    options.program = (standins_bin() / "pelmor-sim").string();
    options.arguments = std::move(arguments);
    auto output = run_process(options);
    EXPECT_TRUE(output.has_value());
    return output ? std::move(*output) : ProcessOutput{};
}

} // namespace pelmor::test_support

#include "core/event_sink.hpp"
#include "disks/flash_targets.hpp"
#include "flashing/progress.hpp"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace pelmor::test_support {

// Bytes that do not repeat in a way a compressor or a comparison could mistake.
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A card-like image of `size` bytes: an MBR with one FAT16 partition from 1 MiB up to 2 MiB
// before the end (labelled PELMORIMG, holding `files`), and 2 MiB of other data behind it.
struct CardImage {
    std::string bytes;
    std::uint64_t fat_offset = 0;
    std::uint64_t fat_end = 0;
};

inline CardImage make_card_image(std::uint64_t size,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
    ScratchDir scratch;
    const auto path = scratch.path() / "card.img";
    CardImage image;
    image.fat_offset = 2048 * 512;
    image.fat_end = size - (2u << 20);
    {
        std::string bytes(size, '\0');
        const std::string tail = pattern_bytes(size - image.fat_end, 7);
        bytes.replace(image.fat_end, tail.size(), tail);
        unsigned char* entry = reinterpret_cast<unsigned char*>(bytes.data()) + 446;
        const std::uint32_t start = 2048, count = (image.fat_end - image.fat_offset) / 512;
        entry[4] = 0x0E; // FAT16 (LBA)
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = static_cast<unsigned char>(start >> (8 * i));
            entry[12 + i] = static_cast<unsigned char>(count >> (8 * i));
        }
        bytes[510] = '\x55';
        bytes[511] = '\xAA';
        std::ofstream(path, std::ios::binary) << bytes;
    }
    const auto run = [](std::vector<std::string> argv) {
        SpawnOptions options;
        options.program = argv.front();
        options.arguments.assign(argv.begin() + 1, argv.end());
        auto output = run_process(options);
        EXPECT_TRUE(output && output->success()) << (output ? output->stderr_bytes : "");
    };
    const std::string blocks = std::to_string((image.fat_end - image.fat_offset) / 1024);
    run({"mkfs.fat", "-F", "16", "-n", "PELMORIMG", "--offset", "2048", "-i", "12345678",
         path.string(), blocks});
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::string target = path.string() + "@@" + std::to_string(image.fat_offset);
    for (const auto& [name, content] : files) {
        const auto local = scratch.path() / "file";
        std::ofstream(local, std::ios::binary | std::ios::trunc) << content;
        if (const auto slash = name.rfind('/'); slash != std::string::npos)
            run({"mmd", "-D", "s", "-i", target, "::/" + name.substr(0, slash)});
        run({"mcopy", "-o", "-i", target, local.string(), "::/" + name});
    }
    image.bytes = read_bytes(path);
    return image;
}

// What the page would show of `device` and the user confirm: its entry in the listing as it is
// now, or an empty identity when it is not listed.
inline TargetIdentity listed_identity(const std::string& device) {
    const auto targets = collect_flash_targets();
    EXPECT_TRUE(targets.has_value());
    if (targets)
        for (const FlashTarget& target : *targets)
            if (target.device == device)
                return {target.displayName, target.sizeBytes, target.storageKind, target.arrival};
    return {};
}

// One "flash-progress" event as the page receives it.
struct SeenEvent {
    std::string phase;
    std::string message;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    int percent = 0;
    bool operator==(const SeenEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SeenEvent& event) {
    return out << "(" << event.phase << ", " << event.message << ", " << event.done << ", "
               << event.total << ", " << event.percent << "%)";
}

// Records the events of a job, and runs `on_event` (when set) after recording each, on the job's
// thread: a test makes things happen at a given step that way.
class RecordingSink : public EventSink {
public:
    std::function<void(const SeenEvent&)> on_event;

    bool emit(std::string_view name, std::string payload) override {
        const auto json = nlohmann::json::parse(payload);
        SeenEvent event{json.at("phase"), json.at("message"), json.at("bytesWritten"),
                        json.at("totalBytes"), json.at("percent")};
        EXPECT_EQ(name, "flash-progress");
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }
        if (on_event)
            on_event(event);
        return true;
    }
    std::vector<SeenEvent> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<SeenEvent> m_events;
};

} // namespace pelmor::test_support
