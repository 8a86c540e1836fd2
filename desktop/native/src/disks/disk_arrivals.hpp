#pragma once

#include "core/command_error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// macOS gives a freed device name to the next disk that appears, and cards of one model in one
// reader carry one label and one size, so neither a name nor a label says which disk is meant.
// The program tells disks apart by their arrivals: for as long as it runs, one Disk Arbitration
// session of its own, on the thread "pelmor-arrivals", hears whole disks appear and disappear and
// numbers each appearance. A disk that left and came back, or another disk that took its name, is
// a new arrival; a number is never given twice in one process.

// One arrival of a whole disk; the first is 1.
using DiskArrival = std::uint64_t;

// How long the first use waits for Disk Arbitration to report the disks attached then.
inline constexpr std::chrono::seconds DISK_ARRIVALS_READY_TIMEOUT{5};
// The thread's name; Linux shows its first 15 bytes.
inline constexpr std::string_view DISK_ARRIVALS_THREAD_NAME = "pelmor-arrivals";

// The whole disks attached now, as far as the session has heard: each name's arrival.
struct DiskArrivals {
    std::map<std::string, DiskArrival, std::less<>> by_name;

    std::optional<DiskArrival> of(std::string_view name) const;
};

// The arrivals heard up to now. The first call (and the first after stop_disk_arrivals, or after
// a failed start) starts the session and returns once Disk Arbitration has reported the disks that
// are attached then. Io failures: "could not create Disk Arbitration session", the system's error
// when the thread cannot be started, and "Disk Arbitration did not report the attached disks;
// cannot tell one disk from another" when that takes longer than DISK_ARRIVALS_READY_TIMEOUT.
[[nodiscard]] Result<DiskArrivals> current_disk_arrivals();

// The same for one name: its arrival, or nothing when no whole disk of that name is attached.
[[nodiscard]] Result<std::optional<DiskArrival>> current_arrival_of(std::string_view name);

// Ends the session and joins its thread. The next current_disk_arrivals starts a new session,
// which hears every attached disk as a new arrival. For the program's exit, and for tests that
// replace the simulated Mac.
void stop_disk_arrivals();

} // namespace pelmor
