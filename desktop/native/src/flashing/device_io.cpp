/*
 * Writes a disk in whole sectors, flushes it, and reads sectors back to compare them with the
 * image. The write path pads a short chunk. The verify path reads a sector-rounded span into
 * scratch and compares only the image's bytes of it.
 */
#include "flashing/device_io.hpp"

#include "core/text.hpp"
#include "platform/aligned_buffer.hpp"
#include "platform/file_io.hpp"
#include "platform/file_write.hpp"
#include "platform/full_fsync.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace pelmor {

namespace {

// The mask relies on SECTOR_SIZE being a power of two. With 512, a length of 513 gives 1024 and 0
// gives 0.
std::size_t round_up_to_sector(std::size_t length) {
    return (length + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1);
}

} // namespace

Result<void> write_device_chunk(const Fd& device, std::span<const std::uint8_t> bytes,
                                PadToSector pad) {
    // A chunk that is not a whole number of sectors is copied into a sector-rounded aligned
    // buffer, so the device receives whole sectors.
    if (pad == PadToSector::Yes && bytes.size() % SECTOR_SIZE != 0) {
        AlignedBuffer padded(round_up_to_sector(bytes.size()));
        std::memcpy(padded.data(), bytes.data(), bytes.size());
        return write_all(device, padded.span(), MAX_WRITE_BYTES);
    }
    return write_all(device, bytes, MAX_WRITE_BYTES);
}

Result<void> flush_device(const Fd& device) {
    if (auto synced = full_fsync(device); !synced) {
        const auto code = synced.error().os_code();
        // ENODEV, EINVAL and ENOTTY are passed over and the flush goes on to sync. An error
        // without an OS code, or any other code, is returned.
        if (!code || (*code != ENODEV && *code != EINVAL && *code != ENOTTY))
            return std::unexpected(CommandError(std::move(synced.error())));
    }
    SpawnOptions sync;
    sync.program = "sync";
    // A non-zero exit of sync fails with its trimmed standard error as the message.
    ProcessOutput output = TRY(run_process(sync));
    if (!output.success())
        return std::unexpected(CommandError::command_failed(
            "sync", std::string(trim_unicode_whitespace(utf8_lossy(output.stderr_bytes)))));
    return {};
}

Result<void> read_device_range(const Fd& device, std::size_t length,
                               std::span<std::uint8_t> scratch) {
    // `scratch` must hold at least the rounded length, since the subspan reaches that far.
    const std::size_t rounded = round_up_to_sector(length);
    std::size_t filled = 0;
    while (filled < rounded) {
        auto n = read_some(device, scratch.subspan(filled, rounded - filled), OnInterrupt::Retry);
        if (!n)
            return std::unexpected(CommandError(std::move(n.error())));
        // End of input before the rounded length is a verification failure, not an I/O error.
        if (*n == 0)
            return std::unexpected(
                CommandError::verification("device read ended before expected image size"));
        filled += *n;
    }
    return {};
}

Result<void> compare_device_range(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> scratch, std::uint64_t base) {
    // memcmp finds whether they differ at memory speed; only then is the place looked for.
    if (std::memcmp(expected.data(), scratch.data(), expected.size()) == 0)
        return {};
    // The reported offset is image-relative, so base 1048576 with a difference at index 10 gives
    // "mismatch at byte 1048586".
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), scratch.begin());
    return std::unexpected(CommandError::verification(
        "mismatch at byte " +
        std::to_string(base + static_cast<std::uint64_t>(mismatch.first - expected.begin()))));
}

Result<void> verify_device_range(const Fd& device, std::span<const std::uint8_t> expected,
                                 std::span<std::uint8_t> scratch, std::uint64_t base) {
    // Sector padding read past `expected.size()` is never compared.
    TRY(read_device_range(device, expected.size(), scratch));
    return compare_device_range(expected, scratch, base);
}

} // namespace pelmor
