#include "flashing/flash_job.hpp"

#include "core/text.hpp"
#include "disks/diskutil.hpp"
#include "flashing/checksum.hpp"
#include "flashing/confirmed_target.hpp"
#include "flashing/device_io.hpp"
#include "flashing/image_kind.hpp"
#include "flashing/image_reader.hpp"
#include "flashing/mount_guard.hpp"
#include "flashing/progress.hpp"
#include "flashing/raw_disk.hpp"
#include "flashing/wifi_config.hpp"
#include "platform/aligned_buffer.hpp"
#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/thread.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

namespace {

// Behind PELMOR_FORCE_FLASH_FAIL: only the first flash of the process that gets that far fails.
std::atomic<bool> forced_flash_failure_used{false};

// Held by the one flash that runs: two flashes at once would write one card twice, or two disks
// where the user confirmed one.
class OneFlashAtATime {
public:
    static std::optional<OneFlashAtATime> enter() {
        if (s_running.exchange(true, std::memory_order_acq_rel))
            return std::nullopt;
        return OneFlashAtATime();
    }
    OneFlashAtATime(OneFlashAtATime&& other) noexcept
        : m_held(std::exchange(other.m_held, false)) {}
    OneFlashAtATime& operator=(OneFlashAtATime&&) = delete;
    ~OneFlashAtATime() {
        if (m_held)
            s_running.store(false, std::memory_order_release);
    }

private:
    OneFlashAtATime() = default;
    bool m_held = true;
    static inline std::atomic<bool> s_running{false};
};

constexpr const char* kWritingMessage = "Writing image to SD card";
constexpr const char* kVerifyingMessage = "Verifying written image";
// The thread that reads beside the job while it writes and verifies.
constexpr std::string_view kFlashHelperThreadName = "pelmor-flash-io";

// An event sink for a job started without one: events go nowhere.
class DiscardingSink : public EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

bool switch_is_set(const char* name) {
    const auto value = environment_variable(name);
    return value && is_valid_utf8(*value);
}

std::unexpected<CommandError> invalid(std::string text) {
    return std::unexpected(CommandError::invalid_input(std::move(text)));
}

// Everything one run works with after its checks.
struct Flash {
    const StartFlashRequest& request;
    EventSink& sink;
    const CancelToken& cancel;
    ImageSource source;
    std::uint64_t total = 0; // T, the expanded size fixed by the checksum step
    // Runs the reads that overlap the job's own; started before the card is touched.
    HelperThread* helper = nullptr;
    // How far the card got, for the text of a failure when the target is lost.
    mutable FlashStretch stretch = FlashStretch::BeforeWriting;

    Result<void> check_canceled() const {
        if (cancel.is_canceled())
            return std::unexpected(CommandError::flash_canceled());
        return {};
    }
    // The check before every step and chunk: the cancel, then whether the name still stands for
    // the confirmed arrival. It reads what the Disk Arbitration session has heard; no tool runs.
    Result<void> check() const {
        TRY(check_canceled());
        return check_confirmed_target(request, stretch);
    }
    void event(std::string_view phase, std::string_view message, std::uint64_t done) const {
        emit_flash_progress(sink, phase, message, done, total);
    }
};

// The checks before anything is touched: the request, the test switch, the image and the target.
Result<Flash> check_request(const StartFlashRequest& request, EventSink& sink,
                            const CancelToken& cancel) {
    Flash flash{request, sink, cancel, {}, 0};
    TRY(flash.check_canceled());
    if (trim_unicode_whitespace(request.imagePath).empty())
        return invalid("image path is required");
    if (trim_unicode_whitespace(request.targetDevice).empty())
        return invalid("target device is required");
    if (!std::all_of(request.targetDevice.begin(), request.targetDevice.end(),
                     is_ascii_alphanumeric))
        return invalid("invalid target device identifier");
    // The system would open the path only up to a NUL, while the name rule and the messages read
    // all of it: such a path could be flashed under a name that is not the file's.
    if (request.imagePath.find('\0') != std::string::npos)
        return invalid("image path must not contain NUL characters");
    if (switch_is_set("PELMOR_FORCE_FLASH_FAIL") &&
        !forced_flash_failure_used.exchange(true, std::memory_order_acq_rel))
        return std::unexpected(CommandError::verification("Forced flash failure for test."));

    flash.source = TRY(inspect_image(request.imagePath, cancel));
    flash.total = TRY(validate_image_checksum(flash.source, sink, cancel));
    TRY(flash.check_canceled());

    const FlashTarget target = TRY(find_confirmed_target(request));
    if (flash.total > target.sizeBytes)
        return invalid("Image does not fit on the selected SD card: image requires " +
                       std::to_string(flash.total) + " bytes, card holds " +
                       std::to_string(target.sizeBytes) + " bytes. Use a larger card.");
    return flash;
}

// Under the guard: the writability check, the unmount and the descriptor.
Result<Fd> open_target(const Flash& flash) {
    const std::string& disk = flash.request.targetDevice;
    flash.event("prepare", "Unmounting target disk", 0);
    TRY(flash.check());
    const std::array<std::string, 3> info_arguments = {"info", "-plist", dev_node_path(disk)};
    const DiskutilInfo info = TRY(diskutil_info(info_arguments));
    if (info.WritableMedia == false)
        return invalid("selected target is write-protected");
    // An unmount cannot be taken back: it acts only on the confirmed disk.
    TRY(flash.check());
    TRY(unmount_disk(disk));
    flash.event("flash", kWritingMessage, 0);
    TRY(flash.check());
    flash.event("flash", "Administrator permission required to write and verify the SD card", 0);
    TRY(flash.check());
    Fd device = TRY(open_privileged_raw_disk("/dev/r" + disk, flash.cancel));
    // authopen opens the path once the user has answered, which may be minutes after the disk was
    // looked up: the descriptor is the confirmed disk's only when the name still stands for that
    // arrival now.
    TRY(flash.check());
    return device;
}

// The write: the image with zeros in place of its first chunk, which is held back and returned.
// While one chunk goes to the disk, a helper thread reads the next one from the image into the
// other buffer. The cancel check still comes before each chunk is used, so what reaches the disk,
// the failures and the events are those of one step after the other. The zeros for the first
// chunk come from the second buffer while it is still fresh.
Result<AlignedBuffer> write_image(const Flash& flash, const Fd& device) {
    ImageReader reader = TRY(open_image_reader(flash.source, flash.cancel));
    const std::uint64_t total = image_reader_total(reader);
    AlignedBuffer first(IMAGE_CHUNK_SIZE);
    AlignedBuffer second(IMAGE_CHUNK_SIZE);
    AlignedBuffer* current = &first;
    AlignedBuffer* spare = &second;
    std::optional<AlignedBuffer> header;
    std::uint64_t written = 0;
    ProgressThrottle throttle;
    TRY(flash.check());
    std::size_t n = TRY(read_full(reader, current->span()));
    while (n > 0) {
        const std::uint64_t after = written > std::numeric_limits<std::uint64_t>::max() - n
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : written + n;
        if (after > flash.total)
            return invalid("image size changed after validation");
        const PadToSector pad = n < IMAGE_CHUNK_SIZE ? PadToSector::Yes : PadToSector::No;
        std::span<const std::uint8_t> out;
        AlignedBuffer* next = spare;
        if (!header) {
            header.emplace(n);
            std::memcpy(header->data(), current->data(), n);
            out = spare->span().first(n); // zeros
            next = current;
        } else {
            out = current->span().first(n);
        }
        Result<std::size_t> next_read = 0;
        flash.helper->run([&] { next_read = read_full(reader, next->span()); });
        flash.stretch = FlashStretch::Writing;
        auto sent = write_device_chunk(device, out, pad);
        flash.helper->wait();
        TRY(std::move(sent));
        written = after;
        if (throttle.update(written, total))
            emit_flash_progress(flash.sink, "flash", kWritingMessage, written, total);
        if (next == spare)
            std::swap(current, spare);
        TRY(flash.check());
        n = TRY(std::move(next_read));
    }
    if (!header)
        return invalid("image file is empty");
    if (written != flash.total)
        return invalid("image size changed after validation");
    return std::move(*header);
}

// Reads and drops `count` bytes of the stream, each piece of at most HEADER_SKIP_CHUNK read
// completely.
Result<void> skip_stream(ImageReader& reader, std::uint64_t count) {
    std::vector<std::uint8_t> piece(HEADER_SKIP_CHUNK);
    while (count > 0) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.size()));
        std::size_t got = 0;
        while (got < wanted) {
            auto n = read_image(reader, std::span(piece).subspan(got, wanted - got));
            if (!n) {
                if (n.error().os_code() == EINTR)
                    continue;
                return std::unexpected(image_read_failure(reader, std::move(n).error()));
            }
            if (*n == 0)
                return std::unexpected(
                    CommandError::verification("read ended before expected verification range"));
            got += *n;
        }
        count -= wanted;
    }
    return {};
}

// The verification: everything behind the held-back chunk, compared with the disk. While the job
// reads a chunk of the image, a helper thread reads the same range of the disk into the scratch
// buffer; the comparison waits for both. The reads, their order on each descriptor and the events
// are those of one read after the other: when the image gives another length than expected (it
// changed), the disk is read again serially for what the image gave.
Result<void> verify_body(const Flash& flash, const Fd& device, std::size_t header_len) {
    ImageReader reader = TRY(open_image_reader(flash.source, flash.cancel));
    const std::uint64_t total = image_reader_total(reader);
    TRY(seek_to(device, 0));
    TRY(skip_stream(reader, header_len));
    TRY(seek_to(device, header_len));
    std::uint64_t position = header_len;
    ProgressThrottle throttle;
    AlignedBuffer image(IMAGE_CHUNK_SIZE);
    AlignedBuffer scratch(IMAGE_CHUNK_SIZE);
    for (;;) {
        TRY(flash.check());
        const std::size_t expected = static_cast<std::size_t>(
            std::min<std::uint64_t>(IMAGE_CHUNK_SIZE, total > position ? total - position : 0));
        Result<void> device_read;
        if (expected > 0)
            flash.helper->run(
                [&] { device_read = read_device_range(device, expected, scratch.span()); });
        auto image_read = read_full(reader, image.span());
        flash.helper->wait();
        const std::size_t n = TRY(std::move(image_read));
        if (n == 0)
            break;
        if (n == expected) {
            TRY(std::move(device_read));
            TRY(compare_device_range(image.span().first(n), scratch.span(), position));
        } else {
            TRY(seek_to(device, position));
            TRY(verify_device_range(device, image.span().first(n), scratch.span(), position));
        }
        position += n;
        if (throttle.update(position - header_len, total))
            emit_flash_progress(flash.sink, "verify", kVerifyingMessage, position - header_len,
                                total);
    }
    if (position != total)
        return std::unexpected(
            CommandError::verification("image size changed during verification"));
    return {};
}

// From the first write to the end of verification, holding the descriptor.
Result<void> write_and_verify(const Flash& flash, const Fd& device) {
    TRY(seek_to(device, 0));
    const AlignedBuffer header = TRY(write_image(flash, device));

    flash.event("flush", "Flushing written image to SD card", flash.total);
    TRY(flash.check());
    TRY(flush_device(device));

    flash.event("verify", kVerifyingMessage, 0);
    TRY(flash.check());
    if (switch_is_set("PELMOR_FORCE_VERIFY_FAIL"))
        return std::unexpected(CommandError::verification("Forced verification failure for test."));
    TRY(verify_body(flash, device, header.size()));

    TRY(flash.check());
    flash.event("flush", "Writing and flushing the image header", flash.total);
    TRY(seek_to(device, 0));
    TRY(write_device_chunk(device, header.span(), PadToSector::Yes));
    TRY(flush_device(device));
    TRY(flash.check());
    flash.event("verify", "Verifying the image header", flash.total - header.size());
    TRY(seek_to(device, 0));
    AlignedBuffer scratch(IMAGE_CHUNK_SIZE);
    TRY(verify_device_range(device, header.span(), scratch.span(), 0));
    flash.event("verify", "Image verification completed", flash.total);
    return {};
}

} // namespace

Result<StartFlashResult> run_flash(StartFlashRequest request, JobContext context) {
    const auto running = OneFlashAtATime::enter();
    if (!running)
        return invalid("another flash is already running; wait for it to end");
    // Admitted: a cancel meant for an earlier flash does not stop this one.
    context.cancel.clear();
    DiscardingSink discarding;
    EventSink& sink = context.events ? *context.events : discarding;
    const CancelToken& cancel = context.cancel;

    Flash flash = TRY(check_request(request, sink, cancel));
    // One helper for the whole write and verification, started before the card is touched: a
    // system that refuses the thread fails the flash here, with nothing to undo.
    std::optional<HelperThread> helper = TRY(HelperThread::start(kFlashHelperThreadName));
    flash.helper = &*helper;
    const std::string& disk = request.targetDevice;
    MountGuard guard = TRY(start_mount_guard(disk));

    auto device = open_target(flash);
    if (!device) {
        stop_mount_guard(std::move(guard));
        return std::unexpected(std::move(device.error()));
    }
    auto written = write_and_verify(flash, *device);
    device->reset();
    helper.reset();
    stop_mount_guard(std::move(guard));
    if (!written)
        return std::unexpected(std::move(written.error()));

    flash.stretch = FlashStretch::AfterWriting;
    flash.event("mount", "Mounting flashed disk", flash.total);
    TRY(flash.check());
    const std::array<std::string, 2> mount = {"mountDisk", dev_node_path(disk)};
    TRY(run_diskutil(mount));
    // The mount acted by name: what it mounted is the card's only when the name still stands for
    // the confirmed arrival.
    TRY(flash.check());
    return configure_flashed_card(request, flash.total, sink, cancel);
}

} // namespace pelmor
