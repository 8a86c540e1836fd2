/*
 * Holds are plain files in <world>/holds named by a hash of the run text. arm_hold writes
 * "<key>.hold". stop_at_hold claims it by renaming it to "<key>.held" and then polls until that
 * file is gone. wait_until_held polls for "<key>.held" to appear, and release_hold deletes both
 * names. HeldMark writes the ".held" name itself for its lifetime. Readers only check whether
 * these files exist; each file holds the run text and a newline.
 */
#include "world/holds.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace pelmor::sim {

namespace fs = std::filesystem;

namespace {

// Both waiting loops sleep this long between checks, so a claim or a release is seen up to about
// 20 ms late.
constexpr std::chrono::milliseconds kPollInterval{20};

fs::path holds_dir(const fs::path& world_dir) {
    return world_dir / "holds";
}

// A file name for a run's text: its 64-bit FNV-1a hash in hexadecimal.
std::string key_of(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits plus the terminating NUL.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return key;
}

fs::path hold_file(const fs::path& world_dir, std::string_view text, std::string_view ending) {
    return holds_dir(world_dir) / (key_of(text) + std::string(ending));
}

// Writes the run's text into `path` through a file aside and a rename, so that the file appears
// whole.
SimResult<void> write_whole(const fs::path& path, std::string_view text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    // The process id in the aside name keeps two processes that write the same hold from sharing
    // one temporary file.
    const fs::path aside = path.string() + "." + std::to_string(::getpid()) + ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << text << '\n';
        if (!out.flush())
            return std::unexpected("cannot write " + aside.string());
    }
    fs::rename(aside, path, error);
    if (error) {
        fs::remove(aside, error);
        return std::unexpected("cannot write " + path.string() + ": " + error.message());
    }
    return {};
}

} // namespace

std::string run_text(std::string_view tool, const std::vector<std::string>& arguments) {
    std::string text(tool);
    for (const auto& argument : arguments)
        text += " " + argument;
    return text;
}

SimResult<void> arm_hold(const fs::path& world_dir, std::string_view text) {
    return write_whole(hold_file(world_dir, text, ".hold"), text);
}

SimResult<void> release_hold(const fs::path& world_dir, std::string_view text) {
    std::error_code error;
    // Errors are ignored because one of the two files is normally missing. Removing ".held" ends a
    // stopped run's wait; removing ".hold" cancels a hold that no run reached.
    fs::remove(hold_file(world_dir, text, ".hold"), error);
    fs::remove(hold_file(world_dir, text, ".held"), error);
    return {};
}

bool wait_until_held(const fs::path& world_dir, std::string_view text,
                     std::chrono::milliseconds timeout) {
    const fs::path held = hold_file(world_dir, text, ".held");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code error;
        // The check comes before the deadline test, so a zero timeout still looks once.
        if (fs::exists(held, error))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void stop_at_hold(const fs::path& world_dir, std::string_view text) {
    const fs::path armed = hold_file(world_dir, text, ".hold");
    const fs::path held = hold_file(world_dir, text, ".held");
    std::error_code error;
    // Claiming is one rename: of two runs, only one finds the armed file.
    fs::rename(armed, held, error);
    // When there is no armed file to rename, no hold names this run and it goes on at once.
    if (error)
        return;
    // exists() gives false on an error as well as when the file is gone, so either one ends the
    // wait.
    while (fs::exists(held, error))
        std::this_thread::sleep_for(kPollInterval);
}

HeldMark::HeldMark(const fs::path& world_dir, std::string_view text)
    : m_file(hold_file(world_dir, text, ".held")) {
    // A failed write clears the path, so the destructor removes nothing, not even a ".held" file
    // this mark did not create.
    if (!write_whole(m_file, text))
        m_file.clear();
}

HeldMark::~HeldMark() {
    std::error_code error;
    if (!m_file.empty())
        fs::remove(m_file, error);
}

} // namespace pelmor::sim
