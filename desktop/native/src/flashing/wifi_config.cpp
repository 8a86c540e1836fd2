#include "flashing/wifi_config.hpp"

#include "core/text.hpp"
#include "disks/diskutil.hpp"
#include "flashing/confirmed_target.hpp"
#include "flashing/progress.hpp"
#include "platform/file_write.hpp"
#include "platform/full_fsync.hpp"
#include "platform/volume_device.hpp"

#include <array>
#include <thread>

namespace pelmor {

namespace {

Result<void> check_flash_canceled(const CancelToken& cancel) {
    if (cancel.is_canceled())
        return std::unexpected(CommandError::flash_canceled());
    return {};
}

Result<DiskutilInfo> info_of(std::string_view identifier) {
    const std::array<std::string, 3> arguments = {"info", "-plist", dev_node_path(identifier)};
    return diskutil_info(arguments);
}

bool is_fat(const DiskutilInfo& info) {
    const std::string type = ascii_lowercase(info.FilesystemType.value_or(""));
    const std::string name = ascii_lowercase(info.FilesystemName.value_or(""));
    return type.find("fat") != std::string::npos || type.find("msdos") != std::string::npos ||
           name.find("fat") != std::string::npos || name.find("ms-dos") != std::string::npos;
}

// The FAT search with its retries: only its own InvalidInput failures are tried again.
Result<std::string> search_fat_partition(std::string_view disk) {
    for (int attempt = 1;; ++attempt) {
        auto found = find_fat_partition(disk);
        if (found || found.error().kind() != CommandError::Kind::InvalidInput ||
            attempt == FAT_SEARCH_ATTEMPTS)
            return found;
        std::this_thread::sleep_for(FAT_SEARCH_DELAY);
    }
}

// The partition's mount directory, mounting it when mountDisk left it unmounted.
Result<std::string> mount_directory(const std::string& partition) {
    DiskutilInfo info = TRY(info_of(partition));
    if (info.MountPoint)
        return *info.MountPoint;
    const std::array<std::string, 2> mount = {"mount", dev_node_path(partition)};
    TRY(run_diskutil(mount));
    info = TRY(info_of(partition));
    if (!info.MountPoint)
        return std::unexpected(
            CommandError::invalid_input("partition `" + partition + "` is not mounted"));
    return *info.MountPoint;
}

// The folder wifi.txt goes into, opened, once it is known to be the confirmed card's volume. The
// path came from diskutil by the partition's name, so it is opened first and then checked: the
// volume the opened folder is on belongs to the card, and the card's name still stands for the
// confirmed arrival. What is written through the folder then lands on that volume, whatever the
// path names by then. When the folder cannot be opened or looked up, a lost target is what the
// flash reports.
Result<Fd> open_card_volume(const StartFlashRequest& request, const std::string& directory) {
    constexpr FlashStretch stretch = FlashStretch::AfterWriting;
    auto folder = open_directory(directory);
    if (!folder) {
        TRY(check_confirmed_target(request, stretch));
        return std::unexpected(std::move(folder).error());
    }
    auto volume = volume_device_name(*folder);
    if (!volume) {
        TRY(check_confirmed_target(request, stretch));
        return std::unexpected(std::move(volume).error());
    }
    TRY(check_confirmed_volume(request, *volume, stretch));
    return std::move(*folder);
}

} // namespace

std::string strip_line_breaks(std::string_view text) {
    std::string stripped(text);
    for (char& c : stripped)
        if (c == '\n')
            c = ' ';
    for (char& c : stripped)
        if (c == '\r')
            c = ' ';
    return stripped;
}

Result<std::string> find_fat_partition(std::string_view disk) {
    const std::array<std::string, 3> arguments = {"list", "-plist", dev_node_path(disk)};
    const DiskutilList list = TRY(diskutil_list(arguments));
    const DiskutilDisk* found = nullptr;
    for (const auto& candidate : list.AllDisksAndPartitions)
        if (candidate.DeviceIdentifier == disk) {
            found = &candidate;
            break;
        }
    if (found == nullptr)
        return std::unexpected(CommandError::invalid_input("disk `" + std::string(disk) +
                                                           "` not found after flashing"));
    std::vector<std::string> fat;
    for (const auto& partition : found->Partitions) {
        const DiskutilInfo info = TRY(info_of(partition.DeviceIdentifier));
        if (is_fat(info))
            fat.push_back(partition.DeviceIdentifier);
    }
    if (fat.empty())
        return std::unexpected(
            CommandError::invalid_input("no FAT partition found on flashed disk"));
    if (fat.size() > 1)
        return std::unexpected(
            CommandError::invalid_input("multiple FAT partitions found on flashed disk"));
    return fat.front();
}

Result<std::filesystem::path> write_wifi_file(const Fd& folder,
                                              const std::filesystem::path& mount_dir,
                                              std::string_view ssid, std::string_view password,
                                              const std::optional<std::string>& bssid) {
    const std::string content = strip_line_breaks(ssid) + "\n" + strip_line_breaks(password) +
                                "\n" + strip_line_breaks(bssid.value_or("")) + "\n";
    const std::filesystem::path path = mount_dir / "wifi.txt";
    // The file is closed on every way out; a failure to close is ignored.
    Fd file = TRY(create_file_in(folder, path));
    TRY(write_all(
        file, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    TRY(full_fsync(file));
    return path;
}

Result<StartFlashResult> configure_flashed_card(const StartFlashRequest& request,
                                                std::uint64_t total, EventSink& sink,
                                                const CancelToken& cancel) {
    const std::string& disk = request.targetDevice;
    if (trim_unicode_whitespace(request.ssid).empty()) {
        emit_flash_progress(sink, "finalize", "Safely unmounting SD card", total, total);
        TRY(check_flash_canceled(cancel));
        // A forced unmount cannot be taken back: it acts only on the confirmed disk.
        TRY(check_confirmed_target(request, FlashStretch::AfterWriting));
        TRY(unmount_disk(disk));
        emit_flash_progress(sink, "done",
                            "Flashing completed. Hotspot mode enabled (connect to Wi-Fi pelmor).",
                            total, total);
        return StartFlashResult{std::nullopt, true};
    }

    TRY(check_flash_canceled(cancel));
    const std::string partition = TRY(search_fat_partition(disk));
    const std::string directory = TRY(mount_directory(partition));
    TRY(check_flash_canceled(cancel));
    emit_flash_progress(sink, "config", "Writing wifi.txt", total, total);
    const Fd folder = TRY(open_card_volume(request, directory));
    const std::filesystem::path path =
        TRY(write_wifi_file(folder, directory, request.ssid, request.password, request.bssid));
    emit_flash_progress(sink, "finalize", "Safely unmounting SD card", total, total);
    TRY(check_flash_canceled(cancel));
    TRY(check_confirmed_target(request, FlashStretch::Configured));
    TRY(unmount_disk(disk));
    emit_flash_progress(sink, "done", "Flashing completed", total, total);
    return StartFlashResult{utf8_lossy(path.native()), false};
}

} // namespace pelmor
