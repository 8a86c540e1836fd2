#pragma once

#include "core/command_error.hpp"
#include "core/records.hpp"

#include <string_view>

namespace pelmor {

// How far a flash got when it looks at its target again, which decides what its failure says the
// confirmed card holds.
enum class FlashStretch {
    // Nothing has been written to the disk yet.
    BeforeWriting,
    // From the first write until the image is verified.
    Writing,
    // The image is written and verified; wifi.txt (unless in hotspot mode) is not written yet.
    AfterWriting,
    // wifi.txt is written too; the card is to be unmounted.
    Configured,
};

// A confirmation is for one arrival of a disk (disks/disk_arrivals.hpp): `request.targetDevice`
// stands for the confirmed disk only while its arrival is `request.targetIdentity.arrival`. Every
// step of the flash that acts on the name looks first; a step that acts through what it opened
// (the raw disk's descriptor, wifi.txt's folder) looks after opening. The failures are
// InvalidInput: "selected SD card is no longer available" when no disk has the name, "selected SD
// card changed since it was confirmed: ..." when another disk has it (described when a listing
// tells what it is), each followed by what the confirmed card holds for the stretch; and
// current_disk_arrivals' own failures, so that no flash goes on by a label alone.

// The check after the checksum step, from a fresh listing: the confirmed disk as it is listed now,
// still offered and with the confirmed label (size and all). The listing's own failures when the
// disk stayed the confirmed arrival throughout.
[[nodiscard]] Result<FlashTarget> find_confirmed_target(const StartFlashRequest& request);

// Whether the name still stands for the confirmed arrival, from what the program's Disk
// Arbitration session has heard; runs no tool unless it fails.
[[nodiscard]] Result<void> check_confirmed_target(const StartFlashRequest& request,
                                                  FlashStretch stretch);

// Whether the volume `volume` (the device of an opened folder, such as disk2s1) is the confirmed
// disk or one of its partitions, and the name still the confirmed arrival: a volume unmounted and
// another one mounted at its folder is not the card's.
[[nodiscard]] Result<void> check_confirmed_volume(const StartFlashRequest& request,
                                                  std::string_view volume, FlashStretch stretch);

} // namespace pelmor
