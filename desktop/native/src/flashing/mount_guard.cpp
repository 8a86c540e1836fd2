/*
 * Keeps Disk Arbitration from mounting a whole disk or any of its slices while the guard lives.
 * start_mount_guard checks the identifier, starts a thread that creates a session and registers a
 * mount-approval callback and a disk-appeared callback, then blocks on a one-message channel. The
 * thread reports ready once it has seen the target appear, or an error at its deadline. After a
 * delivered ready it keeps running its run loop in slices, refusing mounts, until the shared stop
 * flag is set. stop sets that flag and joins, and the thread releases everything it created before
 * it ends.
 */
#include "flashing/mount_guard.hpp"

#include "core/text.hpp"
#include "platform/disk_arbitration.hpp"
#include "platform/thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace pelmor {

namespace {

// Accepts "disk" followed by one or more ASCII digits and nothing else: "disk6" passes, while
// "disk", "disk6s1" and "disk6a" fail.
bool is_whole_disk_identifier(std::string_view target) {
    if (!target.starts_with("disk") || target.size() == 4)
        return false;
    for (char c : target.substr(4))
        if (!is_ascii_digit(c))
            return false;
    return true;
}

// The one-message channel from the guard thread to the job that starts it.
class ReadyChannel {
public:
    // False when the job no longer waits for the message.
    bool send(Result<void> message) {
        std::lock_guard lock(m_mutex);
        // A send after a message is already held, or after receive has returned, gives false. This
        // is how the guard thread learns whether the job actually took its ready message.
        if (m_receiver_gone || m_message)
            return false;
        m_message = std::move(message);
        m_changed.notify_all();
        return true;
    }
    // The guard thread ends; a receive that still waits learns that no message will come.
    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_gone = true;
        m_changed.notify_all();
    }
    // Waits, without a time limit, for the message; nothing when the sender ended without one.
    std::optional<Result<void>> receive() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_message.has_value() || m_sender_gone; });
        // From here on every send fails, so a thread whose job has stopped waiting does not go on
        // guarding.
        m_receiver_gone = true;
        return std::exchange(m_message, std::nullopt);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Result<void>> m_message;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

// Shared by both callbacks and the guard loop. All of them run on the guard thread's run loop, so
// `observed` needs no lock.
struct MountGuardContext {
    std::string target;
    DADissenterRef dissenter = nullptr;
    bool observed = false;
};

std::unexpected<CommandError> guard_error(IoErrorKind kind, const char* text) {
    return std::unexpected(CommandError(IoError::with_message(kind, text)));
}

DADissenterRef mount_approval_callback(DADiskRef disk, void* context) {
    auto& guard = *static_cast<MountGuardContext*>(context);
    bool refuse = false;
    // Refuses the target itself, any of its slices, and any disk whose whole disk is named exactly
    // like the target.
    if (const char* name = DADiskGetBSDName(disk))
        refuse = matches_mount_guard_target(name, guard.target);
    if (DADiskRef whole = DADiskCopyWholeDisk(disk)) {
        const char* whole_name = DADiskGetBSDName(whole);
        if (whole_name != nullptr && guard.target == whole_name)
            refuse = true;
        CFRelease(whole);
    }
    if (!refuse)
        return nullptr;
    // Disk Arbitration releases the dissenter it is given.
    return static_cast<DADissenterRef>(CFRetain(guard.dissenter));
}

void disk_appeared_callback(DADiskRef disk, void* context) {
    auto& guard = *static_cast<MountGuardContext*>(context);
    const char* name = DADiskGetBSDName(disk);
    if (name != nullptr && guard.target == name)
        guard.observed = true;
}

// Runs the run loop for one slice, handling every request that comes meanwhile.
void run_one_slice() {
    // CFRunLoopRunInMode takes seconds. Passing false keeps the loop running for the whole slice
    // rather than returning after the first handled source.
    const double seconds = std::chrono::duration<double>(MOUNT_GUARD_LOOP_SLICE).count();
    (void)CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
}

void guard_thread(std::string target, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<ReadyChannel> ready) {
    DASessionRef session = DASessionCreate(kCFAllocatorDefault);
    if (session == nullptr) {
        ready->send(guard_error(IoErrorKind::Other, "could not create Disk Arbitration session"));
        ready->close_sender();
        return;
    }
    DADissenterRef dissenter =
        DADissenterCreate(kCFAllocatorDefault, kDAReturnExclusiveAccess, nullptr);
    if (dissenter == nullptr) {
        CFRelease(session);
        ready->send(guard_error(IoErrorKind::Other, "could not create mount refusal object"));
        ready->close_sender();
        return;
    }
    // Heap-allocated because both callbacks hold this pointer. It is deleted only after both have
    // been unregistered.
    auto* context = new MountGuardContext{std::move(target), dissenter, false};
    DARegisterDiskMountApprovalCallback(session, nullptr, mount_approval_callback, context);
    DARegisterDiskAppearedCallback(session, nullptr, disk_appeared_callback, context);
    CFRunLoopRef run_loop = CFRunLoopGetCurrent();
    DASessionScheduleWithRunLoop(session, run_loop, kCFRunLoopDefaultMode);
    const auto deadline = std::chrono::steady_clock::now() + MOUNT_GUARD_READY_TIMEOUT;

    bool delivered = false;
    for (;;) {
        if (context->observed) {
            // False when the job stopped waiting; then the loop below is skipped and the thread
            // cleans up at once.
            delivered = ready->send({});
            break;
        }
        // A stop that comes before the disk is seen reports the same timed-out error as the
        // deadline does.
        if (std::chrono::steady_clock::now() >= deadline || stop->load(std::memory_order_acquire)) {
            ready->send(
                guard_error(IoErrorKind::TimedOut,
                            "Disk Arbitration did not observe the target disk; refusing to flash"));
            break;
        }
        run_one_slice();
    }
    if (delivered)
        while (!stop->load(std::memory_order_acquire))
            run_one_slice();

    // Unregistering comes before the delete below, so no callback can still reach the freed
    // context.
    DAUnregisterCallback(session, reinterpret_cast<void*>(mount_approval_callback), context);
    DAUnregisterCallback(session, reinterpret_cast<void*>(disk_appeared_callback), context);
    DASessionUnscheduleFromRunLoop(session, run_loop, kCFRunLoopDefaultMode);
    CFRelease(session);
    CFRelease(dissenter);
    delete context;
    // Wakes a receive that still waits. Every path here has already sent or tried to send a
    // message.
    ready->close_sender();
}

} // namespace

// Matches the target followed by zero or more "s<digits>" groups. With target "disk6": "disk6",
// "disk6s1" and "disk6s1s2" match; "disk61" fails because '1' is not 's', and "disk6s" fails with
// no digits.
bool matches_mount_guard_target(std::string_view name, std::string_view target) {
    if (!name.starts_with(target))
        return false;
    std::string_view rest = name.substr(target.size());
    while (!rest.empty()) {
        if (rest.front() != 's')
            return false;
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && is_ascii_digit(rest[digits]))
            ++digits;
        if (digits == 0)
            return false;
        rest.remove_prefix(digits);
    }
    return true;
}

MountGuard::~MountGuard() {
    stop();
}

// Can be called again: after the first join the thread is no longer joinable, and a null m_stop is
// skipped.
void MountGuard::stop() {
    if (m_stop)
        m_stop->store(true, std::memory_order_release);
    if (m_thread.joinable())
        m_thread.join();
}

Result<MountGuard> start_mount_guard(std::string_view target) {
    if (!is_whole_disk_identifier(target))
        return guard_error(IoErrorKind::InvalidInput,
                           "mount guard requires a whole-disk identifier such as disk6");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ready = std::make_shared<ReadyChannel>();
    // The target is copied into a std::string because the view may not outlive this call.
    std::thread thread = TRY(start_thread(
        MOUNT_GUARD_THREAD_NAME, [target = std::string(target), stop, ready]() mutable {
            guard_thread(std::move(target), std::move(stop), std::move(ready));
        }));
    MountGuard guard(std::move(stop), std::move(thread));
    // Waits with no limit of its own; the thread's MOUNT_GUARD_READY_TIMEOUT deadline bounds the
    // wait.
    auto message = ready->receive();
    if (!message) {
        // The thread is joined before the error is returned, so no guard thread outlives a failed
        // start.
        stop_mount_guard(std::move(guard));
        return guard_error(IoErrorKind::Other,
                           "Disk Arbitration mount guard stopped before becoming ready");
    }
    if (!*message) {
        stop_mount_guard(std::move(guard));
        return std::unexpected(std::move(message->error()));
    }
    return guard;
}

// The moved-in guard's destructor calls stop once more, which finds the flag set and the thread
// already joined.
void stop_mount_guard(MountGuard guard) {
    guard.stop();
}

} // namespace pelmor
