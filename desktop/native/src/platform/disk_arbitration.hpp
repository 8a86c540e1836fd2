#pragma once

// Disk Arbitration and the CoreFoundation run loop, as far as the program uses them (the mount
// guard, and the session that follows disks as they arrive and leave). On macOS
// these are the system frameworks. On Linux they are a small layer of our own with the same calls
// and the same semantics, connected to the simulated Mac (see
// desktop/standins/world/da_sessions.hpp):
//
// - A session scheduled on a run loop hears of every attached disk and partition of the world as
//   appeared, and later of each disk attached while it is scheduled and of each disk detached
//   (disappeared, partitions before their whole disk). A mount that the stand-in diskutil (or an
//   attach) performs is put to the approval callbacks of every scheduled session; a returned
//   dissenter refuses it.
// - Idle callbacks run once the session has delivered what was waiting: first after the disks
//   that were attached when it was scheduled, then after each later change.
// - Callbacks run only on the thread that runs the session's run loop, inside
//   CFRunLoopRunInMode, one at a time.
// - Objects are reference counted: the creating call returns one reference, CFRetain adds one,
//   CFRelease drops one and frees the object at zero. A session released while scheduled is
//   unscheduled first. A dissenter returned by an approval callback carries a reference that the
//   layer releases after use.
// - Without a simulated Mac (PELMOR_SIM_WORLD unset) a session works but sees no disk.

#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <DiskArbitration/DiskArbitration.h>

#else

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The reference-counted base of every object below.
struct CFObject {
    virtual ~CFObject();
    mutable std::atomic<long> retain_count{1};
};
using CFTypeRef = const CFObject*;

// Allocators are accepted and ignored: only the default one (null) exists.
struct CFAllocatorObject;
using CFAllocatorRef = const CFAllocatorObject*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFStringObject : CFObject {
    explicit CFStringObject(std::string value) : text(std::move(value)) {}
    std::string text;
};
using CFStringRef = const CFStringObject*;

// Matching dictionaries are not supported: callbacks are registered for every disk (null).
struct CFDictionaryObject : CFObject {};
using CFDictionaryRef = const CFDictionaryObject*;

using Boolean = unsigned char;
using SInt32 = std::int32_t;
using CFTimeInterval = double;

// One per thread, made on first use; lives as long as the thread.
struct CFRunLoopObject : CFObject {
    struct State;
    CFRunLoopObject();
    ~CFRunLoopObject() override;
    std::unique_ptr<State> state;
};
using CFRunLoopRef = CFRunLoopObject*;

extern const CFStringRef kCFRunLoopDefaultMode;

// Results of CFRunLoopRunInMode.
inline constexpr SInt32 kCFRunLoopRunFinished = 1;      // nothing is scheduled in the mode
inline constexpr SInt32 kCFRunLoopRunStopped = 2;       // (never given here)
inline constexpr SInt32 kCFRunLoopRunTimedOut = 3;      // the time ran out
inline constexpr SInt32 kCFRunLoopRunHandledSource = 4; // one source handled, as asked

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFRunLoopRef CFRunLoopGetCurrent();
// Runs the current thread's run loop in `mode` for `seconds`, delivering the callbacks of the
// sessions scheduled on it in that mode; with returnAfterSourceHandled, returns after the first
// request handled.
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled);

using DAReturn = int;
inline constexpr DAReturn kDAReturnSuccess = 0;
inline constexpr DAReturn kDAReturnExclusiveAccess = static_cast<DAReturn>(0xF8DA0004u);

struct DASessionObject : CFObject {
    struct State;
    DASessionObject();
    ~DASessionObject() override;
    std::unique_ptr<State> state;
};
using DASessionRef = DASessionObject*;

struct DADiskObject : CFObject {
    DADiskObject(std::string bsd, std::string whole)
        : bsd_name(std::move(bsd)), whole_disk(std::move(whole)) {}
    std::string bsd_name;
    // Empty when the name has no whole disk.
    std::string whole_disk;
};
using DADiskRef = DADiskObject*;

struct DADissenterObject : CFObject {
    DADissenterObject(DAReturn code, std::string message)
        : status(code), text(std::move(message)) {}
    DAReturn status;
    std::string text;
};
using DADissenterRef = const DADissenterObject*;

using DADiskMountApprovalCallback = DADissenterRef (*)(DADiskRef disk, void* context);
using DADiskAppearedCallback = void (*)(DADiskRef disk, void* context);
using DADiskDisappearedCallback = void (*)(DADiskRef disk, void* context);
using DAIdleCallback = void (*)(void* context);

DASessionRef DASessionCreate(CFAllocatorRef allocator);
DADissenterRef DADissenterCreate(CFAllocatorRef allocator, DAReturn status, CFStringRef string);
void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef match,
                                         DADiskMountApprovalCallback callback, void* context);
void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef match,
                                    DADiskAppearedCallback callback, void* context);
void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef match,
                                       DADiskDisappearedCallback callback, void* context);
void DARegisterIdleCallback(DASessionRef session, DAIdleCallback callback, void* context);
// Removes the registration of `callback` with `context`, of any kind.
void DAUnregisterCallback(DASessionRef session, void* callback, void* context);
void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef runLoop,
                                  CFStringRef runLoopMode);
void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef runLoop,
                                    CFStringRef runLoopMode);
// The disk's BSD name (disk6, disk6s1), valid while the disk is; null when it has none.
const char* DADiskGetBSDName(DADiskRef disk);
// The whole disk of a disk or partition (a new reference), or null.
DADiskRef DADiskCopyWholeDisk(DADiskRef disk);

#endif
