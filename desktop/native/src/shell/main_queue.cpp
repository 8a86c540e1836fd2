#include "shell/main_queue.hpp"

#include <glib.h>

namespace pelmor {

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
    return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

void MainThreadQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        if (m_scheduled)
            return;
        m_scheduled = true;
    }
    // One idle source drains everything queued until it runs; the source keeps the queue alive.
    auto* keep = new std::shared_ptr<MainThreadQueue>(shared_from_this());
    // An idle source rather than g_main_context_invoke, which would run at once on the main
    // thread and let a closure posted from inside a drain overtake the rest of its batch.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<MainThreadQueue>*>(data))->drain();
            return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
}

void MainThreadQueue::drain() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
        m_scheduled = false;
    }
    for (auto& task : tasks)
        task();
}

} // namespace pelmor
