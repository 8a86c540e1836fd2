#pragma once

// Helpers shared by the tests that run against the simulated Mac or against fake tools.

#include "disks/disk_arrivals.hpp"
#include "platform/process.hpp"
#include "scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::test_support {

inline std::filesystem::path standins_bin() {
    return std::filesystem::path(PELMOR_BINARY_DIR) / "standins-root" / "bin";
}

// Puts `dir` first on PATH for the rest of the test, then restores PATH.
class PathFirst {
public:
    explicit PathFirst(const std::filesystem::path& dir) {
        const char* path = std::getenv("PATH");
        m_saved = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (dir.string() + ":" + m_saved).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", m_saved.c_str(), 1); }
    PathFirst(const PathFirst&) = delete;
    PathFirst& operator=(const PathFirst&) = delete;

private:
    std::string m_saved;
};

// Writes an executable shell script.
// Keeps HOME as it was when made and puts it back when it goes, so a test may change it; given a
// folder, makes that folder HOME meanwhile.
class ScopedHome {
public:
    ScopedHome() {
        if (const char* value = std::getenv("HOME"))
            m_saved = value;
    }
    explicit ScopedHome(const std::filesystem::path& home) : ScopedHome() {
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (m_saved)
            ::setenv("HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> m_saved;
};

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs pelmor-sim and gives its standard output; a failure fails the test.
inline std::string run_sim_checked(std::vector<std::string> arguments) {
    SpawnOptions options;
    options.program = (standins_bin() / "pelmor-sim").string();
    options.arguments = std::move(arguments);
    auto output = run_process(options);
    EXPECT_TRUE(output.has_value());
    if (!output)
        return {};
    EXPECT_TRUE(output->success()) << output->stderr_bytes;
    return output->stdout_bytes;
}

// A simulated Mac in a scratch folder, with the stand-ins first on PATH and PELMOR_SIM_WORLD
// naming it for the rest of the test. The program's Disk Arbitration session that numbers disk
// arrivals follows it: started anew on this world before the test runs (so that its thread and
// socket are there before any count of them), and stopped when the world goes.
class SimulatedMac {
public:
    SimulatedMac() : m_path_first(standins_bin()) {
        stop_disk_arrivals();
        ::setenv("PELMOR_SIM_WORLD", m_dir.path().c_str(), 1);
        sim({"init", "--disk0-size", "2G"});
        EXPECT_TRUE(current_disk_arrivals().has_value());
    }
    ~SimulatedMac() {
        stop_disk_arrivals();
        ::unsetenv("PELMOR_SIM_WORLD");
    }

    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Runs pelmor-sim and gives its standard output; a failure fails the test.
    std::string sim(std::vector<std::string> arguments) {
        return run_sim_checked(std::move(arguments));
    }

    // Adds a card and gives its identifier.
    std::string add_card(std::vector<std::string> options) {
        options.insert(options.begin(), "add-card");
        std::string identifier = sim(std::move(options));
        while (!identifier.empty() && identifier.back() == '\n')
            identifier.pop_back();
        return identifier;
    }

    // Runs the stand-in diskutil.
    ProcessOutput diskutil(std::vector<std::string> arguments) {
        SpawnOptions options;
        options.program = "diskutil";
        options.arguments = std::move(arguments);
        auto output = run_process(options);
        EXPECT_TRUE(output.has_value());
        return output ? std::move(*output) : ProcessOutput{};
    }

private:
    ScratchDir m_dir;
    PathFirst m_path_first;
};

} // namespace pelmor::test_support
