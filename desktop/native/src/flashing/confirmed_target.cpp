#include "flashing/confirmed_target.hpp"

#include "core/text.hpp"
#include "disks/flash_targets.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace pelmor {

namespace {

std::string described(std::string_view display_name, std::uint64_t size) {
    return std::string(display_name) + " of " + std::to_string(size) + " bytes";
}

// What the failure adds about the card, by how far the flash got.
std::string consequence(const StartFlashRequest& request, FlashStretch stretch) {
    if (stretch == FlashStretch::BeforeWriting)
        return "; nothing was written to it. Select the SD card again.";
    if (trim_unicode_whitespace(request.ssid).empty())
        return "; the image was written to it and verified";
    return "; the image was written to it and verified, but wifi.txt was not written";
}

} // namespace

Result<FlashTarget> find_confirmed_target(const StartFlashRequest& request, FlashStretch stretch) {
    const std::vector<FlashTarget> targets = TRY(collect_flash_targets());
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const FlashTarget& t) {
        return t.device == request.targetDevice;
    });
    const TargetIdentity& confirmed = request.targetIdentity;
    if (found == targets.end()) {
        std::string text = "selected SD card is no longer available";
        if (stretch == FlashStretch::AfterWriting)
            text += consequence(request, stretch);
        return std::unexpected(CommandError::invalid_input(std::move(text)));
    }
    if (TargetIdentity{found->displayName, found->sizeBytes, found->storageKind} != confirmed)
        return std::unexpected(CommandError::invalid_input(
            "selected SD card changed since it was confirmed: " + request.targetDevice +
            " is now " + described(found->displayName, found->sizeBytes) + ", not " +
            described(confirmed.displayName, confirmed.sizeBytes) + consequence(request, stretch)));
    return *found;
}

} // namespace pelmor
