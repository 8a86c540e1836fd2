#include "disks/disk_arrivals.hpp"

#include "platform/disk_arbitration.hpp"
#include "platform/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmor {

namespace {

// The longest single run of the session's run loop between two looks at the stop flag.
constexpr double kLoopSliceSeconds = 0.1;

// Never reset, so that no number is given twice in one process.
std::atomic<DiskArrival> g_last_arrival{0};

// What the session's thread and the callers share.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    DiskArrivals arrivals;
    bool ready = false;
    std::optional<IoError> failure;
    std::atomic<bool> stop{false};
};

// The name of a whole disk, or nothing for a partition or a disk without a name.
std::optional<std::string> whole_disk_name(DADiskRef disk) {
    const char* name = DADiskGetBSDName(disk);
    if (name == nullptr)
        return std::nullopt;
    DADiskRef whole = DADiskCopyWholeDisk(disk);
    if (whole == nullptr)
        return std::nullopt;
    const char* whole_name = DADiskGetBSDName(whole);
    const bool is_whole = whole_name != nullptr && std::string_view(whole_name) == name;
    CFRelease(whole);
    if (!is_whole)
        return std::nullopt;
    return std::string(name);
}

void disk_appeared(DADiskRef disk, void* context) {
    auto& heard = *static_cast<Heard*>(context);
    const auto name = whole_disk_name(disk);
    if (!name)
        return;
    std::lock_guard lock(heard.mutex);
    // Heard again without having left (a session may hear a disk twice as it starts): the same
    // arrival.
    heard.arrivals.by_name.try_emplace(*name, g_last_arrival.fetch_add(1) + 1);
}

void disk_disappeared(DADiskRef disk, void* context) {
    auto& heard = *static_cast<Heard*>(context);
    const auto name = whole_disk_name(disk);
    if (!name)
        return;
    std::lock_guard lock(heard.mutex);
    heard.arrivals.by_name.erase(*name);
}

// Disk Arbitration has told what was waiting, the disks attached at the start first of all.
void idle(void* context) {
    auto& heard = *static_cast<Heard*>(context);
    std::lock_guard lock(heard.mutex);
    if (!heard.ready) {
        heard.ready = true;
        heard.changed.notify_all();
    }
}

void fail_start(Heard& heard, IoError error) {
    std::lock_guard lock(heard.mutex);
    heard.failure = std::move(error);
    heard.changed.notify_all();
}

void session_thread(std::shared_ptr<Heard> heard) {
    DASessionRef session = DASessionCreate(kCFAllocatorDefault);
    if (session == nullptr)
        return fail_start(
            *heard,
            IoError::with_message(IoErrorKind::Other, "could not create Disk Arbitration session"));
    void* context = heard.get();
    DARegisterDiskAppearedCallback(session, nullptr, disk_appeared, context);
    DARegisterDiskDisappearedCallback(session, nullptr, disk_disappeared, context);
    DARegisterIdleCallback(session, idle, context);
    CFRunLoopRef run_loop = CFRunLoopGetCurrent();
    DASessionScheduleWithRunLoop(session, run_loop, kCFRunLoopDefaultMode);
    while (!heard->stop.load(std::memory_order_acquire))
        (void)CFRunLoopRunInMode(kCFRunLoopDefaultMode, kLoopSliceSeconds, false);
    DAUnregisterCallback(session, reinterpret_cast<void*>(disk_appeared), context);
    DAUnregisterCallback(session, reinterpret_cast<void*>(disk_disappeared), context);
    DAUnregisterCallback(session, reinterpret_cast<void*>(idle), context);
    DASessionUnscheduleFromRunLoop(session, run_loop, kCFRunLoopDefaultMode);
    CFRelease(session);
}

// The running session, started on first use.
struct Monitor {
    std::shared_ptr<Heard> heard;
    std::thread thread;

    ~Monitor() {
        heard->stop.store(true, std::memory_order_release);
        if (thread.joinable())
            thread.join();
    }
};

std::mutex g_monitor_mutex;
std::unique_ptr<Monitor> g_monitor;

// The running session's state; starts it when none runs. A start that failed is dropped, so the
// next call tries again.
Result<std::shared_ptr<Heard>> running_session() {
    // A process that ends without stop_disk_arrivals stops the session before its own state (and
    // that of the Disk Arbitration layer) is taken down.
    static std::once_flag stop_at_exit;
    std::call_once(stop_at_exit, [] { std::atexit(stop_disk_arrivals); });
    std::lock_guard lock(g_monitor_mutex);
    if (g_monitor)
        return g_monitor->heard;
    auto monitor = std::make_unique<Monitor>();
    monitor->heard = std::make_shared<Heard>();
    monitor->thread = TRY(start_thread(DISK_ARRIVALS_THREAD_NAME,
                                       [heard = monitor->heard] { session_thread(heard); }));
    Heard& heard = *monitor->heard;
    std::unique_lock wait(heard.mutex);
    const bool settled = heard.changed.wait_for(wait, DISK_ARRIVALS_READY_TIMEOUT, [&] {
        return heard.ready || heard.failure.has_value();
    });
    if (heard.failure)
        return std::unexpected(CommandError(*heard.failure));
    if (!settled)
        return std::unexpected(CommandError(IoError::with_message(
            IoErrorKind::TimedOut,
            "Disk Arbitration did not report the attached disks; cannot tell one disk from "
            "another")));
    wait.unlock();
    g_monitor = std::move(monitor);
    return g_monitor->heard;
}

} // namespace

std::optional<DiskArrival> DiskArrivals::of(std::string_view name) const {
    const auto found = by_name.find(name);
    if (found == by_name.end())
        return std::nullopt;
    return found->second;
}

Result<DiskArrivals> current_disk_arrivals() {
    const std::shared_ptr<Heard> heard = TRY(running_session());
    std::lock_guard lock(heard->mutex);
    return heard->arrivals;
}

Result<std::optional<DiskArrival>> current_arrival_of(std::string_view name) {
    const std::shared_ptr<Heard> heard = TRY(running_session());
    std::lock_guard lock(heard->mutex);
    return heard->arrivals.of(name);
}

void stop_disk_arrivals() {
    std::unique_ptr<Monitor> stopped;
    {
        std::lock_guard lock(g_monitor_mutex);
        stopped = std::move(g_monitor);
    }
}

} // namespace pelmor
