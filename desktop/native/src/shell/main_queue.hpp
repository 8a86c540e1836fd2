#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pelmor {

// Runs closures on the main thread's GLib main context, in the order they were posted, from any
// thread. A closure posted from the main thread also waits for the next turn of the loop, so no
// closure overtakes one posted before it. Closures posted after the loop has ended never run.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
public:
    static std::shared_ptr<MainThreadQueue> create();

    void post(std::function<void()> task);

private:
    MainThreadQueue() = default;
    void drain();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_scheduled = false;
};

} // namespace pelmor
