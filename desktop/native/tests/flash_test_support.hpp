#pragma once

// What the flashing tests look at in their own process: its open descriptors, child processes
// and threads, so that a test can show that an operation left nothing behind.

#include "disks_test_support.hpp"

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

// Everything a finished operation must have released.
struct ProcessResources {
    std::map<int, std::string> descriptors = open_descriptors();
    std::set<int> children = child_processes();
    std::multiset<std::string> threads = thread_names();

    bool operator==(const ProcessResources&) const = default;
};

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
