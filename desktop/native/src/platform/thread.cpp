/*
 * Starts every thread of the program so that a refused thread becomes an IoError value.
 * start_thread is the single start point and consults the test refusal list;
 * start_background_thread builds on it and counts detached threads in a process-wide counter that
 * wait_for_background_threads waits on. HelperThread runs handed-over pieces on a thread it starts
 * once, sharing a State with it through a shared_ptr guarded by its mutex and condition variable.
 */
#include "platform/thread.hpp"

#include "platform/thread_name.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace pelmor {

namespace {

std::mutex g_refused_mutex;
// The same name may appear more than once, one entry per living RefuseThreadStarts.
std::vector<std::string> g_refused_names;

bool is_refused(std::string_view name) {
    std::lock_guard lock(g_refused_mutex);
    return std::find(g_refused_names.begin(), g_refused_names.end(), name) != g_refused_names.end();
}

// The count of running background threads. Never destroyed, so that a thread that ends while the
// process exits still finds it.
struct BackgroundThreads {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = 0;
};

BackgroundThreads& background_threads() {
    static auto* threads = new BackgroundThreads();
    return *threads;
}

} // namespace

IoResult<std::thread> start_thread(std::string_view name, std::function<void()> body) {
    if (is_refused(name))
        return std::unexpected(IoError::from_os(EAGAIN));
    try {
        // The name is copied into a string because the view may not outlive this call.
        return std::thread([thread_name = std::string(name), body = std::move(body)] {
            set_current_thread_name(thread_name);
            body();
        });
    } catch (const std::system_error& failure) {
        // The code of std::system_error is taken as the system's error number.
        return std::unexpected(IoError::from_os(failure.code().value()));
    }
}

IoResult<void> start_background_thread(std::string_view name, std::function<void()> body) {
    BackgroundThreads& threads = background_threads();
    {
        std::lock_guard lock(threads.mutex);
        // Counted before the thread starts, so a waiter that runs meanwhile still waits for it; a
        // failed start undoes the count below.
        ++threads.running;
    }
    auto thread = start_thread(name, [&threads, body = std::move(body)]() mutable {
        {
            // Run and destroyed here, before the count drops, so that a waiter never sees the
            // thread ended while what it holds still lives.
            std::function<void()> work = std::move(body);
            work();
        }
        std::lock_guard lock(threads.mutex);
        --threads.running;
        threads.ended.notify_all();
    });
    if (!thread) {
        std::lock_guard lock(threads.mutex);
        --threads.running;
        threads.ended.notify_all();
        return std::unexpected(std::move(thread).error());
    }
    thread->detach();
    return {};
}

void wait_for_background_threads() {
    BackgroundThreads& threads = background_threads();
    std::unique_lock lock(threads.mutex);
    // The predicate is checked again on each wake, which also covers threads counted after the
    // wait began.
    threads.ended.wait(lock, [&] { return threads.running == 0; });
}

RefuseThreadStarts::RefuseThreadStarts(std::string name) : m_name(std::move(name)) {
    std::lock_guard lock(g_refused_mutex);
    g_refused_names.push_back(m_name);
}

RefuseThreadStarts::~RefuseThreadStarts() {
    std::lock_guard lock(g_refused_mutex);
    // Erases one matching entry, so with two guards of the same name starts stay refused until
    // both are gone.
    g_refused_names.erase(std::find(g_refused_names.begin(), g_refused_names.end(), m_name));
}

IoResult<HelperThread> HelperThread::start(std::string_view name) {
    auto state = std::make_shared<State>();
    // The thread holds the state too, so that it never outlives what it waits on.
    std::thread thread = TRY(start_thread(name, [state] { loop(*state); }));
    return HelperThread(std::move(state), std::move(thread));
}

HelperThread::~HelperThread() {
    // A moved-from HelperThread has no state and no thread to stop.
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
    // join waits for the piece being run, if any, because loop only stops when it is idle.
    m_thread.join();
}

void HelperThread::run(std::function<void()> work) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->work = std::move(work);
        m_state->busy = true;
    }
    m_state->changed.notify_all();
}

void HelperThread::wait() {
    std::unique_lock lock(m_state->mutex);
    // Returns at once when nothing was handed over or the last piece is done.
    m_state->changed.wait(lock, [&] { return !m_state->busy; });
}

void HelperThread::loop(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&] { return state.busy || state.stopping; });
        // Stopping with a piece pending still runs the piece first; the loop ends only when idle.
        if (!state.busy)
            return;
        std::function<void()> work = std::exchange(state.work, nullptr);
        // The lock is dropped during the work so that run and wait callers are not blocked by it.
        lock.unlock();
        work();
        lock.lock();
        state.busy = false;
        state.changed.notify_all();
    }
}

} // namespace pelmor
