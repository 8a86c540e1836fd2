#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"
#include "core/event_sink.hpp"
#include "core/records.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The card's FAT partition is looked for this many times, this long apart: right after
// mountDisk the system may not list it yet.
inline constexpr int FAT_SEARCH_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds FAT_SEARCH_DELAY{500};

// A copy in which every line feed and then every carriage return is replaced by one blank, so a
// value cannot add a line to wifi.txt.
std::string strip_line_breaks(std::string_view text);

// One attempt to find the only FAT partition of the flashed disk (its FilesystemType holds "fat"
// or "msdos", or its FilesystemName "fat" or "ms-dos", ASCII letter case ignored). InvalidInput
// "disk `<disk>` not found after flashing", "no FAT partition found on flashed disk" or
// "multiple FAT partitions found on flashed disk"; the diskutil runs' own failures otherwise.
[[nodiscard]] Result<std::string> find_fat_partition(std::string_view disk);

// Writes wifi.txt into `folder`, the open folder `mount_dir`: the SSID, the password and the BSSID
// (empty when none), each through strip_line_breaks and ended by a line feed, replacing an
// existing file, and forces it onto the card. Gives the file's path; Io on a failure (what was
// written stays).
[[nodiscard]] Result<std::filesystem::path>
write_wifi_file(const Fd& folder, const std::filesystem::path& mount_dir, std::string_view ssid,
                std::string_view password, const std::optional<std::string>& bssid);

// The last stretch of a flash, with the card mounted again by mountDisk: in hotspot mode (an SSID
// of white space only) it unmounts the card; otherwise it finds the FAT partition (retrying its
// InvalidInput failures), mounts it when needed, opens its folder, makes sure that folder is the
// volume of the disk the user confirmed (flashing/confirmed_target.hpp), writes wifi.txt through
// it and unmounts the card. Each unmount is made only while the card's name stands for the
// confirmed disk. Sends the last "flash-progress" events with `total` as both counts.
[[nodiscard]] Result<StartFlashResult> configure_flashed_card(const StartFlashRequest& request,
                                                              std::uint64_t total, EventSink& sink,
                                                              const CancelToken& cancel);

} // namespace pelmor
