#pragma once

#include "core/command_error.hpp"
#include "core/records.hpp"

namespace pelmor {

// How far a flash got when it looks at its target again, which decides what its failure says.
enum class FlashStretch {
    // Nothing has been written to the disk yet.
    BeforeWriting,
    // The image is written and verified; what follows is the card's configuration (`wifi.txt`
    // unless in hotspot mode).
    AfterWriting,
};

// The disk that `request.targetDevice` names now, from a fresh listing, when it is still the disk
// the user confirmed: listed, with the display name, size and storage kind of
// `request.targetIdentity`. macOS gives a freed device name to the next disk that appears, so a
// name alone does not say which disk a step would act on; every step of the flash that acts on
// the name asks this first. InvalidInput when the disk is gone ("selected SD card is no longer
// available") or is another one ("selected SD card changed since it was confirmed: ..."), with
// what the stretch means for the card; the listing's own failures otherwise.
[[nodiscard]] Result<FlashTarget> find_confirmed_target(const StartFlashRequest& request,
                                                        FlashStretch stretch);

} // namespace pelmor
