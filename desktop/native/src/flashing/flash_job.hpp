#pragma once

#include "core/command_error.hpp"
#include "core/job_context.hpp"
#include "core/records.hpp"

#include <cstddef>

namespace pelmor {

// The piece in which the body check skips the held-back first chunk of the image stream.
inline constexpr std::size_t HEADER_SKIP_CHUNK = 64 * 1024;

// The job behind start_flash. Checks the request, proves the image against the checksum in its
// name, makes sure the disk is still offered, is still the disk the user confirmed (the arrival
// and label of `request.targetIdentity`, flashing/confirmed_target.hpp) and is large enough, keeps
// the system from mounting it (the mount guard), opens the raw disk through authopen, writes the
// image with zeros in place of its first chunk, flushes and verifies it, then writes, flushes and
// verifies the first chunk, mounts the card and writes wifi.txt (unless in hotspot mode). From
// then on, before every step and every chunk, and after each step that acts on the card's name
// (the descriptor authopen opened, the mount), it checks that the name still stands for the
// confirmed arrival; when it does not, nothing more is written or unmounted and the flash fails.
// Only one flash runs at a time: a second one fails at once and touches nothing, the cancel flag
// included; the one admitted clears the flag (`CancelToken::clear`). Every step is a
// "flash-progress" event through `context.events`; `context.cancel` stops it at the next check
// with FlashCanceled, and the image readers look at it too while they take input, so that an image
// that gives little or no output for much input is stopped as quickly. A failure once the guard is
// ready stops the guard and never mounts the card; from the first write until the last one the card
// begins with zeros. No failure leaves a thread, child process or descriptor behind.
//
// Test switches: PELMOR_FORCE_FLASH_FAIL fails the first flash of the process that passed its
// input checks ("Forced flash failure for test."); PELMOR_FORCE_VERIFY_FAIL fails every flash
// after the written image was flushed ("Forced verification failure for test.").
[[nodiscard]] Result<StartFlashResult> run_flash(StartFlashRequest request, JobContext context);

} // namespace pelmor
