#pragma once

#include "world/world.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

// Holds: a test stops a stand-in at a known point and acts while it waits there, instead of racing
// it. A hold names a run by its tool and its exact arguments ("diskutil unmountDisk force
// /dev/disk2"); the next run that matches stops before it does anything, holding no lock of the
// world, until the hold is released. A hold stops one run only.
//
// They live in <world>/holds/: "<key>.hold" while a hold waits for its run, "<key>.held" while
// the run is stopped (it claims the hold by renaming one into the other, so two runs never both
// stop). Releasing removes both.

// The text of a run: the tool and its arguments joined by blanks.
std::string run_text(std::string_view tool, const std::vector<std::string>& arguments);

// Arms a hold for the next run of `text`.
SimResult<void> arm_hold(const std::filesystem::path& world_dir, std::string_view text);

// Lets a run stopped at `text` go on, or removes a hold that no run has reached yet.
SimResult<void> release_hold(const std::filesystem::path& world_dir, std::string_view text);

// Waits until a run of `text` is stopped at its hold; false when none is within `timeout`.
bool wait_until_held(const std::filesystem::path& world_dir, std::string_view text,
                     std::chrono::milliseconds timeout);

// Called by a stand-in at the start of a run: stops while a hold for this run is armed, until it
// is released. Returns at once when there is none.
void stop_at_hold(const std::filesystem::path& world_dir, std::string_view text);

// For a stand-in that waits for a reason of its own (authopen's open dialog): marks the run as
// stopped at `text` for as long as the mark lives, so that wait_until_held sees it.
class HeldMark {
public:
    HeldMark(const std::filesystem::path& world_dir, std::string_view text);
    ~HeldMark();
    HeldMark(const HeldMark&) = delete;
    HeldMark& operator=(const HeldMark&) = delete;

private:
    std::filesystem::path m_file;
};

} // namespace pelmor::sim
