/*
 * Chooses which physical disks can be offered for flashing. list_flash_candidates runs diskutil
 * list for the physical disks and diskutil info for each one except disk0. It drops
 * write-protected disks and those that is_admitted_target refuses, and describes each kept disk
 * with make_flash_target, whose storage kind comes from classify_storage_kind.
 * collect_flash_targets wraps that listing between two snapshots of disk arrivals and keeps a
 * target only when its arrival is the same in both snapshots.
 */
#include "disks/flash_targets.hpp"

#include "core/text.hpp"
#include "disks/disk_arrivals.hpp"
#include "disks/diskutil.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace pelmor {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view or_empty(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

bool is_true(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

// BusProtocol lower-cased, not trimmed.
std::string bus_text(const DiskutilInfo& info) {
    return ascii_lowercase(or_empty(info.BusProtocol));
}

// BusProtocol trimmed of Unicode white space, then lower-cased.
std::string bus_word(const DiskutilInfo& info) {
    return ascii_lowercase(trim_unicode_whitespace(or_empty(info.BusProtocol)));
}

// MediaName lower-cased, with "-" and "_" read as blanks.
std::string name_text(const DiskutilInfo& info) {
    // For MediaName "SD_Card-Reader" this gives "sd card reader", which matches both "sd card" and
    // "card reader" in is_admitted_target.
    std::string text = ascii_lowercase(or_empty(info.MediaName));
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    return text;
}

std::vector<std::string> name_tokens(const DiskutilInfo& info) {
    const std::string_view name = or_empty(info.MediaName);
    std::vector<std::string> tokens;
    std::size_t position = 0;
    // For MediaName "Micro-SDXC Reader" the tokens are "micro", "sdxc" and "reader". Whole tokens
    // are compared, so "sd" inside a longer word does not count.
    while (auto token = next_alphanumeric_token(name, position)) {
        tokens.push_back(ascii_lowercase(token->token));
        position = token->end;
    }
    return tokens;
}

// An absent flag counts as false, so only a flag that is present and true admits the disk.
bool is_removable(const DiskutilInfo& info) {
    return is_true(info.RemovableMediaOrExternalDevice) || is_true(info.RemovableMedia) ||
           is_true(info.Ejectable);
}

bool is_any_of(std::string_view word, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), word) != choices.end();
}

bool names_sd_card(const std::vector<std::string>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (is_any_of(tokens[i],
                      {"sd", "sdhc", "sdxc", "sdcard", "microsd", "microsdhc", "microsdxc"}))
            return true;
        // "secure" followed by "digital" counts as one name; the bounds test keeps a final
        // "secure" from reading past the end.
        if (tokens[i] == "secure" && i + 1 < tokens.size() && tokens[i + 1] == "digital")
            return true;
    }
    return false;
}

} // namespace

// For "SD-Card 64GB" from position 0 the token is "SD" with end 2. From 2 it is "Card" with end 7,
// then "64GB" with end 12, and from 12 there is nothing.
std::optional<AlphanumericToken> next_alphanumeric_token(std::string_view text,
                                                         std::size_t position) {
    std::size_t start = position;
    while (start < text.size() && !is_ascii_alphanumeric(text[start]))
        ++start;
    if (start >= text.size())
        return std::nullopt;
    std::size_t end = start;
    while (end < text.size() && is_ascii_alphanumeric(text[end]))
        ++end;
    return AlphanumericToken{text.substr(start, end - start), end};
}

bool is_admitted_target(const DiskutilInfo& info) {
    const std::string bus = bus_text(info);
    const std::string name = name_text(info);
    // These are substring tests on the lower-cased bus, so a bus such as "USB 3.0" passes; any one
    // test is enough to admit the disk.
    return contains(bus, "usb") || contains(bus, "thunderbolt") ||
           contains(bus, "secure digital") || bus == "sd" || contains(name, "sd card") ||
           contains(name, "sdxc") || contains(name, "sdhc") || contains(name, "card reader") ||
           is_removable(info) || contains(name, "secure digital") || contains(bus, "firewire");
}

StorageKind classify_storage_kind(const DiskutilInfo& info) {
    // The order of tests sets precedence. A bus of "USB" with MediaName "SD Card Reader" gives
    // likelySdCard, because the name test comes before the usb test. bus_word is trimmed, so "
    // Secure Digital " gives sdCard.
    const std::string bus = bus_word(info);
    if (is_any_of(bus, {"secure digital", "sd", "12"}))
        return StorageKind::sdCard;
    if (is_any_of(bus, {"mmc", "13"}))
        return StorageKind::mmcCard;
    if (names_sd_card(name_tokens(info)))
        return StorageKind::likelySdCard;
    if (is_any_of(bus, {"usb", "7"}))
        return StorageKind::usbStorage;
    return StorageKind::otherStorage;
}

FlashTarget make_flash_target(const DiskutilDisk& disk, const DiskutilInfo& info) {
    FlashTarget target;
    target.device = disk.DeviceIdentifier;
    // Without a MediaName, disk4 gets "External device (/dev/disk4)".
    target.displayName = info.MediaName.value_or("External device") + " (" +
                         dev_node_path(disk.DeviceIdentifier) + ")";
    // The TotalSize from info wins, then the list's Size, and 0 when neither was reported.
    target.sizeBytes = info.TotalSize ? *info.TotalSize : disk.Size.value_or(0);
    target.storageKind = classify_storage_kind(info);
    return target;
}

Result<std::vector<FlashTarget>> list_flash_candidates() {
    const std::array<std::string, 3> list_arguments = {"list", "-plist", "physical"};
    const DiskutilList list = TRY(diskutil_list(list_arguments));
    std::vector<FlashTarget> targets;
    for (const DiskutilDisk& disk : list.AllDisksAndPartitions) {
        // The identifier is compared lower-cased, so "DISK0" is skipped too, and no info run is
        // made for it.
        if (ascii_lowercase(disk.DeviceIdentifier) == "disk0")
            continue;
        const std::array<std::string, 3> info_arguments = {"info", "-plist",
                                                           dev_node_path(disk.DeviceIdentifier)};
        const DiskutilInfo info = TRY(diskutil_info(info_arguments));
        // Only an explicit false skips the disk; when WritableMedia is absent the comparison is
        // false and the disk goes on.
        if (info.WritableMedia == false)
            continue;
        if (!is_admitted_target(info))
            continue;
        targets.push_back(make_flash_target(disk, info));
    }
    return targets;
}

Result<std::vector<FlashTarget>> collect_flash_targets() {
    const DiskArrivals before = TRY(current_disk_arrivals());
    std::vector<FlashTarget> targets = TRY(list_flash_candidates());
    const DiskArrivals after = TRY(current_disk_arrivals());
    // A target is dropped when no arrival is known for its name after the listing, or when the
    // arrival known before differs, including having none before. A kept target gets the arrival
    // found after the listing.
    std::erase_if(targets, [&](FlashTarget& target) {
        const auto arrival = after.of(target.device);
        if (!arrival || before.of(target.device) != arrival)
            return true;
        target.arrival = *arrival;
        return false;
    });
    return targets;
}

} // namespace pelmor
