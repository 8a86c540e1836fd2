/*
 * Reads the name's current arrival and compares it with the confirmed one, then turns any
 * difference into text. find_confirmed_target reads the arrival before and after one listing, so
 * the listing is believed only when the same arrival held the name across it.
 * check_confirmed_target needs just one lookup, and check_confirmed_volume adds a test of the
 * opened volume on top. Every failure passes through lost, gone or changed, and consequence
 * appends what the card holds at that stretch.
 */
#include "flashing/confirmed_target.hpp"

#include "core/text.hpp"
#include "disks/disk_arrivals.hpp"
#include "disks/flash_targets.hpp"
#include "flashing/mount_guard.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {

namespace {

// Gives the label a message uses for a disk, such as "Card of 32000000000 bytes".
std::string described(std::string_view display_name, std::uint64_t size) {
    return std::string(display_name) + " of " + std::to_string(size) + " bytes";
}

// What the confirmed card holds, by how far the flash got. `card` names it (after "the confirmed
// card") where the text has not named it yet.
std::string consequence(const StartFlashRequest& request, FlashStretch stretch,
                        std::string_view card = {}) {
    // Returns early, since a card that was never written needs no name.
    if (stretch == FlashStretch::BeforeWriting)
        return "; nothing was written. Select the SD card again.";
    std::string text = "; the confirmed card";
    if (!card.empty())
        text += ", " + std::string(card) + ",";
    switch (stretch) {
    case FlashStretch::BeforeWriting:
        break;
    case FlashStretch::Writing:
        return text + " holds an incomplete image";
    case FlashStretch::AfterWriting:
        // A blank or whitespace-only ssid means no wifi.txt was due, so the verified image alone
        // is the complete state.
        if (trim_unicode_whitespace(request.ssid).empty())
            return text + " holds the verified image";
        return text + " holds the verified image but no wifi.txt";
    case FlashStretch::Configured:
        return text + " holds the verified image and wifi.txt";
    }
    return {};
}

std::unexpected<CommandError> invalid(std::string text) {
    return std::unexpected(CommandError::invalid_input(std::move(text)));
}

std::unexpected<CommandError> gone(const StartFlashRequest& request, FlashStretch stretch) {
    std::string text = "selected SD card is no longer available";
    // At BeforeWriting nothing is appended, so the text ends at "available". At Writing with a
    // card labelled X of 64 bytes, it reads "...no longer available; the confirmed card, X of 64
    // bytes, holds an incomplete image".
    if (stretch != FlashStretch::BeforeWriting)
        text += consequence(
            request, stretch,
            described(request.targetIdentity.displayName, request.targetIdentity.sizeBytes));
    return invalid(std::move(text));
}

// Another disk has the name; `now` is what a listing says of it, when one could tell.
std::unexpected<CommandError> changed(const StartFlashRequest& request, FlashStretch stretch,
                                      const std::optional<FlashTarget>& now) {
    const TargetIdentity& confirmed = request.targetIdentity;
    const std::string confirmed_text = described(confirmed.displayName, confirmed.sizeBytes);
    std::string text =
        "selected SD card changed since it was confirmed: " + request.targetDevice + " is now ";
    // There are three cases. With no listing, the new disk is unknown. With the same name and
    // size, a different arrival carries an identical label. Otherwise both labels are given, so
    // consequence is called without a card.
    if (!now)
        text += "another disk, not the confirmed " + confirmed_text;
    else if (now->displayName == confirmed.displayName && now->sizeBytes == confirmed.sizeBytes)
        text += "another " + confirmed_text + ", not the one that was confirmed";
    else
        text +=
            described(now->displayName, now->sizeBytes) + ", not the confirmed " + confirmed_text;
    return invalid(text + consequence(request, stretch));
}

// Returns a pointer into `targets`, valid only while that vector lives; the first match wins.
const FlashTarget* listed(const std::vector<FlashTarget>& targets, const std::string& device) {
    const auto found = std::find_if(targets.begin(), targets.end(),
                                    [&](const FlashTarget& t) { return t.device == device; });
    return found == targets.end() ? nullptr : &*found;
}

// The failure for a name that no longer stands for the confirmed arrival. What the name stands for
// now is described from a listing only when that arrival held the name all through it.
std::unexpected<CommandError> lost(const StartFlashRequest& request, FlashStretch stretch,
                                   std::optional<DiskArrival> now) {
    // A name that no disk holds means the card is gone, not changed.
    if (!now)
        return gone(request, stretch);
    auto targets = list_flash_candidates();
    const auto after = current_arrival_of(request.targetDevice);
    std::optional<FlashTarget> described_now;
    // Failures of this second listing or lookup are not returned. They only leave the new disk
    // undescribed, because the name's arrival is already known to differ.
    if (targets && after && *after == now)
        if (const FlashTarget* found = listed(*targets, request.targetDevice))
            described_now = *found;
    return changed(request, stretch, described_now);
}

} // namespace

Result<FlashTarget> find_confirmed_target(const StartFlashRequest& request) {
    constexpr FlashStretch stretch = FlashStretch::BeforeWriting;
    const DiskArrival confirmed = request.targetIdentity.arrival;
    const auto before = TRY(current_arrival_of(request.targetDevice));
    auto targets = list_flash_candidates();
    const auto after = TRY(current_arrival_of(request.targetDevice));
    // A disk that left or was replaced during the listing is reported as such, whatever the
    // listing found.
    if (after != confirmed || before != confirmed) {
        // Here either lookup differs from the confirmed arrival. If both lookups agree and are
        // non-empty, one other disk held the name through the listing, so its listed entry is what
        // that disk is.
        if (after && after == before && targets)
            if (const FlashTarget* found = listed(*targets, request.targetDevice))
                return changed(request, stretch, *found);
        // An empty, shifting or unlisted arrival is resolved by lost, which lists again.
        return lost(request, stretch, after);
    }
    // A listing failure is returned only now, when the arrival stayed confirmed throughout.
    if (!targets)
        return std::unexpected(std::move(targets).error());
    const FlashTarget* found = listed(*targets, request.targetDevice);
    if (found == nullptr)
        return gone(request, stretch);
    const TargetIdentity& identity = request.targetIdentity;
    // storageKind is compared here as well, besides the label's name and size.
    if (found->displayName != identity.displayName || found->sizeBytes != identity.sizeBytes ||
        found->storageKind != identity.storageKind)
        return changed(request, stretch, *found);
    FlashTarget target = *found;
    // The arrival from the request replaces the listed one, so later checks compare against what
    // was confirmed.
    target.arrival = confirmed;
    return target;
}

Result<void> check_confirmed_target(const StartFlashRequest& request, FlashStretch stretch) {
    const auto now = TRY(current_arrival_of(request.targetDevice));
    if (now == request.targetIdentity.arrival)
        return {};
    return lost(request, stretch, now);
}

Result<void> check_confirmed_volume(const StartFlashRequest& request, std::string_view volume,
                                    FlashStretch stretch) {
    TRY(check_confirmed_target(request, stretch));
    // This runs after the arrival check, so a volume is matched only against a name that still
    // stands for the confirmed card.
    if (!matches_mount_guard_target(volume, request.targetDevice))
        return invalid("the volume for wifi.txt is now on " + std::string(volume) + ", not on " +
                       request.targetDevice + consequence(request, stretch));
    return {};
}

} // namespace pelmor
