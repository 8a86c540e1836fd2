#pragma once

#include "core/command_error.hpp"
#include "disks/diskutil_records.hpp"
#include "platform/process.hpp"

#include <span>
#include <string>
#include <string_view>

namespace pelmor {

// "/dev/" followed by the identifier, unchanged (disk4s1 gives /dev/disk4s1). Tests nothing.
std::string dev_node_path(std::string_view identifier);

// Runs `diskutil` (looked up on PATH) with these arguments, standard input on the null device,
// and waits for it. Succeeds when it exits with status 0; its outputs are then discarded.
// Io when it cannot be started or collected; CommandFailed ("diskutil <arguments>", trimmed
// standard error) when it ends with any other status, death by a signal included.
[[nodiscard]] Result<void> run_diskutil(std::span<const std::string> arguments);

// Runs `diskutil` with the three arguments ("info", "-plist", a device node) and decodes its
// standard output. Io, CommandFailed as run_diskutil; ParseOutput when the output cannot be
// decoded.
[[nodiscard]] Result<DiskutilInfo> diskutil_info(std::span<const std::string, 3> arguments);

// Runs `diskutil` with the three arguments ("list", "-plist", "physical" or a device node) and
// decodes its standard output, failing as diskutil_info.
[[nodiscard]] Result<DiskutilList> diskutil_list(std::span<const std::string, 3> arguments);

// `diskutil unmountDisk force /dev/<identifier>`.
[[nodiscard]] Result<void> unmount_disk(std::string_view identifier);

// The detail of a tool that failed: the trimmed standard error and the trimmed standard output
// joined by "; " when both hold text, else the one that does, else
// "command failed without details". Invalid UTF-8 is replaced by U+FFFD. Never empty.
std::string command_failure_detail(const ProcessOutput& output);

} // namespace pelmor
