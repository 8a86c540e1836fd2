#pragma once

#include "core/command_error.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelmor {

// The asynchronous runtime the long commands run on: a small set of worker threads that run
// tasks, which never block, and a pool of blocking threads that run the jobs, one thread per
// running job. The pool grows whenever every thread is busy and keeps idle threads for reuse.
//
// Every unit of work carries a number. When the runtime shuts down, work that has not started is
// not run; its `drop` function is called with that number instead, so that its caller can answer.
//
// Threads are started through start_thread: the workers are named "pelmor-task", the blocking
// threads "pelmor-job". A thread the system refuses is an error value, never an abort: a refused
// worker at construction leaves the runtime with fewer workers (spawn tries again when there is
// none), and work that cannot get the thread it needs is not queued and its spawn gives the error.
class TaskRuntime {
public:
    using Work = std::function<void()>;
    using Drop = std::function<void(std::uint64_t task_number)>;

    // Starts up to `worker_count` workers; those the system refuses are left out.
    explicit TaskRuntime(unsigned worker_count = 2);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // The process's runtime, created on first use and never destroyed (so that the process can
    // exit while a job still blocks).
    static TaskRuntime& shared();
    // True once `shared()` has been called.
    static bool shared_started();

    // Queues a task for a worker thread. Tasks must not block. When no worker runs and none can be
    // started, gives the system's error; neither `task` nor `drop` runs then.
    [[nodiscard]] IoResult<void> spawn(Work task, Drop drop);
    // Runs `job` on a blocking thread: an idle one, or a new one. When a new thread is needed and
    // cannot be started, gives the system's error; neither `job` nor `drop` runs then.
    [[nodiscard]] IoResult<void> spawn_blocking(Work job, Drop drop);

    // Stops taking work; queued work that has not started is dropped (its `drop` runs on the
    // calling thread). Jobs already running go on; the destructor waits for them. Then waits for
    // the background threads that jobs left running (wait_for_background_threads).
    void shutdown();

private:
    struct Item {
        std::uint64_t number;
        Work work;
        Drop drop;
    };

    // Numbers the work and queues it; when the runtime is stopping, drops it instead (unlocking
    // first) and returns false.
    bool enqueue(std::unique_lock<std::mutex>& lock, std::deque<Item>& queue, Work work, Drop drop);
    void worker_loop();
    void blocking_loop();

    std::mutex m_mutex;
    std::condition_variable m_task_ready;
    std::condition_variable m_job_ready;
    std::deque<Item> m_tasks;
    std::deque<Item> m_jobs;
    std::vector<std::thread> m_workers;
    std::condition_variable m_blocking_ended;
    // Blocking threads are detached; the destructor waits until none is left.
    unsigned m_live_blocking = 0;
    unsigned m_idle_blocking = 0;
    std::uint64_t m_next_number = 1;
    bool m_stopping = false;
};

} // namespace pelmor
