#include "commands/task_runtime.hpp"

#include "platform/thread.hpp"

#include <atomic>
#include <chrono>

namespace pelmor {

namespace {
// An idle blocking thread waits this long for another job before it ends.
constexpr auto kBlockingIdleTime = std::chrono::seconds(10);
constexpr std::string_view kWorkerThreadName = "pelmor-task";
constexpr std::string_view kBlockingThreadName = "pelmor-job";
std::atomic<bool> g_shared_started{false};
} // namespace

TaskRuntime::TaskRuntime(unsigned worker_count) {
    for (unsigned i = 0; i < worker_count; ++i)
        if (auto worker = start_thread(kWorkerThreadName, [this] { worker_loop(); }))
            m_workers.push_back(std::move(*worker));
}

TaskRuntime::~TaskRuntime() {
    shutdown();
    for (auto& thread : m_workers)
        thread.join();
    std::unique_lock lock(m_mutex);
    m_blocking_ended.wait(lock, [this] { return m_live_blocking == 0; });
}

TaskRuntime& TaskRuntime::shared() {
    static TaskRuntime* runtime = [] {
        g_shared_started.store(true, std::memory_order_release);
        return new TaskRuntime();
    }();
    return *runtime;
}

bool TaskRuntime::shared_started() {
    return g_shared_started.load(std::memory_order_acquire);
}

bool TaskRuntime::enqueue(std::unique_lock<std::mutex>& lock, std::deque<Item>& queue, Work work,
                          Drop drop) {
    const auto number = m_next_number++;
    if (m_stopping) {
        lock.unlock();
        drop(number);
        return false;
    }
    queue.push_back({number, std::move(work), std::move(drop)});
    return true;
}

IoResult<void> TaskRuntime::spawn(Work task, Drop drop) {
    std::unique_lock lock(m_mutex);
    if (!m_stopping && m_workers.empty()) {
        // Every worker was refused at construction: one more try, so that the task either runs
        // or its caller learns why not.
        m_workers.push_back(TRY(start_thread(kWorkerThreadName, [this] { worker_loop(); })));
    }
    if (enqueue(lock, m_tasks, std::move(task), std::move(drop)))
        m_task_ready.notify_one();
    return {};
}

IoResult<void> TaskRuntime::spawn_blocking(Work job, Drop drop) {
    std::unique_lock lock(m_mutex);
    if (!enqueue(lock, m_jobs, std::move(job), std::move(drop)))
        return {};
    if (m_idle_blocking >= m_jobs.size()) {
        m_job_ready.notify_one();
        return {};
    }
    auto thread = start_thread(kBlockingThreadName, [this] { blocking_loop(); });
    if (!thread) {
        // The lock has been held since the job was queued, so it is still the last one.
        m_jobs.pop_back();
        return std::unexpected(std::move(thread).error());
    }
    ++m_live_blocking;
    thread->detach();
    return {};
}

void TaskRuntime::shutdown() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
        for (auto& job : m_jobs)
            dropped.push_back(std::move(job));
        m_jobs.clear();
    }
    m_task_ready.notify_all();
    m_job_ready.notify_all();
    for (auto& item : dropped)
        item.drop(item.number);
    // Work that a job left running on its own (a download's flush after a cancel) ends before the
    // process takes its state down.
    wait_for_background_threads();
}

void TaskRuntime::worker_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_task_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty())
            return;
        Item item = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        item.work();
        lock.lock();
    }
}

void TaskRuntime::blocking_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            ++m_idle_blocking;
            const bool woken = m_job_ready.wait_for(
                lock, kBlockingIdleTime, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle_blocking;
            if (!woken || m_jobs.empty()) {
                --m_live_blocking;
                m_blocking_ended.notify_all();
                return;
            }
        }
        Item item = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        item.work();
        lock.lock();
    }
}

} // namespace pelmor
