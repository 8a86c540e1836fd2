// The Linux stand-in for Disk Arbitration and the CoreFoundation run loop (see the header). Each
// scheduled session owns a SessionEndpoint of the simulated Mac, through which the stand-in tools
// reach it; the run loop waits on the endpoints of its sessions and runs their callbacks.

#include "core/text.hpp"
#include "platform/disk_arbitration.hpp"

// The simulated Mac's own library (desktop/standins), which only this Linux stand-in uses.
#include "world/da_sessions.hpp"
#include "world/world.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <poll.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class CallbackKind { MountApproval, Appeared, Disappeared, Idle };

struct Registration {
    CallbackKind kind;
    void* callback;
    void* context;
};

const CFStringObject kDefaultModeObject("kCFRunLoopDefaultMode");

// The whole disk of a BSD name: "disk6" for disk6, disk6s1 and disk6s1s2; empty otherwise.
std::string whole_disk_of(const std::string& bsd_name) {
    if (!bsd_name.starts_with("disk"))
        return {};
    std::size_t end = 4;
    while (end < bsd_name.size() && pelmor::is_ascii_digit(bsd_name[end]))
        ++end;
    return end == 4 ? std::string() : bsd_name.substr(0, end);
}

} // namespace

struct DASessionObject::State {
    std::vector<Registration> registrations;
    CFRunLoopRef run_loop = nullptr;
    std::string mode;
    std::optional<pelmor::sim::SessionEndpoint> endpoint;
    // Disks that appeared and whose callbacks have not run yet.
    std::deque<std::string> appeared;
    // Whether something was delivered (or the session was scheduled) since the idle callbacks
    // last ran.
    bool idle_due = false;
};

struct CFRunLoopObject::State {
    std::vector<DASessionRef> sessions;
};

CFObject::~CFObject() = default;
CFRunLoopObject::CFRunLoopObject() : state(std::make_unique<State>()) {}
CFRunLoopObject::~CFRunLoopObject() = default;
DASessionObject::DASessionObject() : state(std::make_unique<State>()) {}

DASessionObject::~DASessionObject() {
    if (state->run_loop != nullptr) {
        auto& sessions = state->run_loop->state->sessions;
        sessions.erase(std::remove(sessions.begin(), sessions.end(), this), sessions.end());
    }
}

const CFStringRef kCFRunLoopDefaultMode = &kDefaultModeObject;

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr)
        object->retain_count.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (object == nullptr || object == kCFRunLoopDefaultMode)
        return;
    if (object->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object;
}

CFRunLoopRef CFRunLoopGetCurrent() {
    // The run loop is never handed to CFRelease by its users; the thread owns it.
    thread_local std::unique_ptr<CFRunLoopObject> run_loop = std::make_unique<CFRunLoopObject>();
    return run_loop.get();
}

namespace {

DADiskRef make_disk(const std::string& bsd_name, std::string whole_disk = {}) {
    return new DADiskObject(bsd_name, whole_disk.empty() ? whole_disk_of(bsd_name) : whole_disk);
}

// Runs the appeared or disappeared callbacks of one session for one disk. The registrations are
// copied first: a callback may register or unregister.
void deliver_disk(DASessionRef session, CallbackKind kind, const std::string& bsd_name) {
    const auto registrations = session->state->registrations;
    for (const auto& registration : registrations) {
        if (registration.kind != kind)
            continue;
        DADiskRef disk = make_disk(bsd_name);
        reinterpret_cast<DADiskAppearedCallback>(registration.callback)(disk, registration.context);
        CFRelease(disk);
    }
}

void deliver_idle(DASessionRef session) {
    const auto registrations = session->state->registrations;
    for (const auto& registration : registrations)
        if (registration.kind == CallbackKind::Idle)
            reinterpret_cast<DAIdleCallback>(registration.callback)(registration.context);
}

// Asks the approval callbacks of one session about a mount of `bsd_name`, a volume of
// `whole_disk` as the tool names it; the answer for the tool. Every callback is asked; the first
// dissenter decides.
std::string decide_mount(DASessionRef session, const std::string& bsd_name,
                         const std::string& whole_disk) {
    const auto registrations = session->state->registrations;
    std::string answer = "approve";
    for (const auto& registration : registrations) {
        if (registration.kind != CallbackKind::MountApproval)
            continue;
        DADiskRef disk = make_disk(bsd_name, whole_disk);
        DADissenterRef dissenter = reinterpret_cast<DADiskMountApprovalCallback>(
            registration.callback)(disk, registration.context);
        CFRelease(disk);
        if (dissenter == nullptr)
            continue;
        if (answer == "approve") {
            char status[16];
            std::snprintf(status, sizeof status, "%08X", static_cast<unsigned>(dissenter->status));
            answer = std::string("dissent ") + status + " " + dissenter->text;
        }
        CFRelease(dissenter);
    }
    return answer;
}

bool still_scheduled(CFRunLoopRef run_loop, DASessionRef session) {
    const auto& sessions = run_loop->state->sessions;
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

// Handles one waiting piece of work of one session: a queued appearance, a request of a tool, or,
// once nothing else waits, the idle callbacks that are due.
bool handle_one(DASessionRef session) {
    auto& state = *session->state;
    if (!state.appeared.empty()) {
        const std::string name = std::move(state.appeared.front());
        state.appeared.pop_front();
        state.idle_due = true;
        deliver_disk(session, CallbackKind::Appeared, name);
        return true;
    }
    auto request = state.endpoint ? state.endpoint->next_request() : std::nullopt;
    if (!request) {
        if (!state.idle_due)
            return false;
        state.idle_due = false;
        deliver_idle(session);
        return true;
    }
    state.idle_due = true;
    using Kind = pelmor::sim::SessionRequest::Kind;
    if (request->kind == Kind::Appeared || request->kind == Kind::Disappeared) {
        const auto kind =
            request->kind == Kind::Appeared ? CallbackKind::Appeared : CallbackKind::Disappeared;
        for (const auto& name : request->names)
            deliver_disk(session, kind, name);
        // The callbacks may have unscheduled the session, which ends its endpoint.
        if (session->state->endpoint)
            session->state->endpoint->answer(*request, "ok");
        return true;
    }
    const std::string answer = decide_mount(session, request->names[0], request->names[1]);
    if (session->state->endpoint)
        session->state->endpoint->answer(*request, answer);
    return true;
}

} // namespace

SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled) {
    CFRunLoopRef run_loop = CFRunLoopGetCurrent();
    const std::string wanted = mode != nullptr ? mode->text : std::string();
    const auto in_mode = [&] {
        std::vector<DASessionRef> sessions;
        for (DASessionRef session : run_loop->state->sessions)
            if (session->state->mode == wanted)
                sessions.push_back(session);
        return sessions;
    };
    if (in_mode().empty())
        return kCFRunLoopRunFinished;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (;;) {
        for (DASessionRef session : in_mode()) {
            // A session released or unscheduled by an earlier callback is skipped.
            while (still_scheduled(run_loop, session) && handle_one(session)) {
                if (returnAfterSourceHandled)
                    return kCFRunLoopRunHandledSource;
            }
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return kCFRunLoopRunTimedOut;
        std::vector<pollfd> fds;
        for (DASessionRef session : in_mode())
            if (session->state->endpoint)
                for (int fd : session->state->endpoint->descriptors())
                    fds.push_back({fd, POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Sessions without an endpoint (no simulated Mac) just let the time pass.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            return kCFRunLoopRunTimedOut;
    }
}

DASessionRef DASessionCreate(CFAllocatorRef) {
    return new DASessionObject();
}

DADissenterRef DADissenterCreate(CFAllocatorRef, DAReturn status, CFStringRef string) {
    return new DADissenterObject(status, string != nullptr ? string->text : std::string());
}

void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef,
                                         DADiskMountApprovalCallback callback, void* context) {
    session->state->registrations.push_back(
        {CallbackKind::MountApproval, reinterpret_cast<void*>(callback), context});
}

void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef,
                                    DADiskAppearedCallback callback, void* context) {
    session->state->registrations.push_back(
        {CallbackKind::Appeared, reinterpret_cast<void*>(callback), context});
}

void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef,
                                       DADiskDisappearedCallback callback, void* context) {
    session->state->registrations.push_back(
        {CallbackKind::Disappeared, reinterpret_cast<void*>(callback), context});
}

void DARegisterIdleCallback(DASessionRef session, DAIdleCallback callback, void* context) {
    session->state->registrations.push_back(
        {CallbackKind::Idle, reinterpret_cast<void*>(callback), context});
}

void DAUnregisterCallback(DASessionRef session, void* callback, void* context) {
    auto& registrations = session->state->registrations;
    const auto it = std::find_if(registrations.begin(), registrations.end(), [&](const auto& r) {
        return r.callback == callback && r.context == context;
    });
    if (it != registrations.end())
        registrations.erase(it);
}

void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef runLoop,
                                  CFStringRef runLoopMode) {
    auto& state = *session->state;
    if (state.run_loop != nullptr || runLoop == nullptr)
        return;
    state.run_loop = runLoop;
    state.mode = runLoopMode != nullptr ? runLoopMode->text : std::string();
    state.idle_due = true;
    runLoop->state->sessions.push_back(session);
    auto world = pelmor::sim::world_dir_from_environment();
    if (!world)
        return;
    // The endpoint is registered before the disks are read, so a disk attached meanwhile is
    // heard of at least once.
    auto endpoint = pelmor::sim::SessionEndpoint::open(*world);
    if (endpoint)
        state.endpoint.emplace(std::move(*endpoint));
    if (auto names = pelmor::sim::attached_disk_names(*world))
        state.appeared.insert(state.appeared.end(), names->begin(), names->end());
}

void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef runLoop, CFStringRef) {
    auto& state = *session->state;
    if (state.run_loop == nullptr || state.run_loop != runLoop)
        return;
    auto& sessions = runLoop->state->sessions;
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
    state.run_loop = nullptr;
    state.endpoint.reset();
    state.appeared.clear();
    state.idle_due = false;
}

const char* DADiskGetBSDName(DADiskRef disk) {
    if (disk == nullptr || disk->bsd_name.empty())
        return nullptr;
    return disk->bsd_name.c_str();
}

DADiskRef DADiskCopyWholeDisk(DADiskRef disk) {
    if (disk == nullptr || disk->whole_disk.empty())
        return nullptr;
    return make_disk(disk->whole_disk);
}
