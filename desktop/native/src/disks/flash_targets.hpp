#pragma once

#include "core/command_error.hpp"
#include "core/records.hpp"
#include "disks/diskutil_records.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pelmor {

// Lists the disks the user may flash, each with its arrival (disks/disk_arrivals.hpp): the
// candidates of list_flash_candidates whose name stood for the same arrival before and after the
// listing. A disk that the program's Disk Arbitration session has not heard of yet, or that left or
// was replaced while it was listed, is left out of this listing; the next one shows it. Fails
// with the listing's errors, and with those of current_disk_arrivals: without arrivals no disk
// could be told from another one under its name.
[[nodiscard]] Result<std::vector<FlashTarget>> collect_flash_targets();

// The disks diskutil offers for flashing, without arrivals (0): every physical disk but disk0 that
// is not write-protected and that passes `is_admitted_target`, in the order `diskutil list -plist
// physical` gives them, each described by `make_flash_target`. Runs diskutil once for the
// listing and once per disk other than disk0; any failure of those runs ends the whole listing
// with its error.
[[nodiscard]] Result<std::vector<FlashTarget>> list_flash_candidates();

struct AlphanumericToken {
    std::string_view token;
    // The position just behind the token.
    std::size_t end;
};

// The next non-empty run of ASCII letters and digits at or after `position`; every other byte
// separates runs. Nothing at the end of the text.
std::optional<AlphanumericToken> next_alphanumeric_token(std::string_view text,
                                                         std::size_t position);

// Whether a disk with this information looks like an SD card or like external or removable
// storage (its bus, its media name or a removable flag).
bool is_admitted_target(const DiskutilInfo& info);

// The storage kind of a disk, by its bus and its media name.
StorageKind classify_storage_kind(const DiskutilInfo& info);

// The target for one listed disk that was admitted.
FlashTarget make_flash_target(const DiskutilDisk& disk, const DiskutilInfo& info);

} // namespace pelmor
