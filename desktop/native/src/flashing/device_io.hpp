#pragma once

#include "core/command_error.hpp"
#include "flashing/image_reader.hpp"
#include "platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelmor {

// The raw disk's sector: every transfer of the flashing job covers whole sectors.
inline constexpr std::size_t SECTOR_SIZE = 512;
// The job's chunks (IMAGE_CHUNK_SIZE, image_reader.hpp) are at most 16 MiB, and the scratch
// buffers given to verify_device_range have exactly that length.
// The largest count one write is asked for.
inline constexpr std::size_t MAX_WRITE_BYTES = 2'147'483'647;

// Whether the short last chunk of a write goes out filled up with zeros to a whole sector.
enum class PadToSector { No, Yes };

// These work at the descriptor's position, which the caller sets; they never seek. On a raw disk
// (and on the simulated one, opened unbuffered) every buffer must start on a page boundary, as the
// flashing job's buffers do.

// Writes all of `bytes`. With PadToSector::Yes a length that is not a whole number of sectors is
// copied into a zero-filled, page-aligned buffer of the next whole number of sectors, which is
// written instead. Each write asks for at most MAX_WRITE_BYTES; an interrupted write is repeated.
// Io with the system's error, or "failed to write whole buffer" when a write takes no byte.
[[nodiscard]] Result<void> write_device_chunk(const Fd& device, std::span<const std::uint8_t> bytes,
                                              PadToSector pad);

// Forces what was written onto the medium: the full fsync (a device that does not support it,
// failing with ENODEV, EINVAL or ENOTTY, is passed over), then the `sync` command. Io for a
// failed fsync (sync is not run then) or a sync that cannot be started; CommandFailed ("sync",
// its trimmed standard error) for a sync that fails.
[[nodiscard]] Result<void> flush_device(const Fd& device);

// Reads `expected.size()` bytes rounded up to a whole number of sectors into the start of
// `scratch` (which must hold that many) and compares the first `expected.size()` of them with
// `expected`. `base` is the disk offset of the first expected byte, for the failure text only.
// Verification "device read ended before expected image size" or "mismatch at byte <base + i>";
// Io for a failed read (interrupted reads are repeated).
[[nodiscard]] Result<void> verify_device_range(const Fd& device,
                                               std::span<const std::uint8_t> expected,
                                               std::span<std::uint8_t> scratch, std::uint64_t base);

// The two halves of verify_device_range, for a caller that reads the device while it reads the
// image: reads `length` bytes rounded up to whole sectors into the start of `scratch`
// (Verification "device read ended before expected image size", or Io) ...
[[nodiscard]] Result<void> read_device_range(const Fd& device, std::size_t length,
                                             std::span<std::uint8_t> scratch);
// ... and compares `expected` with the start of `scratch` ("mismatch at byte <base + i>").
[[nodiscard]] Result<void> compare_device_range(std::span<const std::uint8_t> expected,
                                                std::span<const std::uint8_t> scratch,
                                                std::uint64_t base);

} // namespace pelmor
