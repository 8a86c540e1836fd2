#pragma once

#include "core/command_error.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelmor {

// Starts a thread that names itself `name` (set_current_thread_name) and runs `body`. Every thread
// the program starts goes through here, so that a system that refuses a thread gives an error
// value instead of the exception std::thread throws: Io with the system's error number, EAGAIN
// ("Resource temporarily unavailable (os error 11)") when it is out of threads. `body` does not
// run then.
[[nodiscard]] IoResult<std::thread> start_thread(std::string_view name, std::function<void()> body);

// Starts a thread that runs `body` and then ends by itself: nobody joins it. For work that may
// outlive the call that began it, such as a download's flush, which a cancel does not wait for.
// `body` and everything it holds are destroyed before the thread counts as ended. Fails as
// start_thread does; `body` does not run then.
[[nodiscard]] IoResult<void> start_background_thread(std::string_view name,
                                                     std::function<void()> body);

// Waits until every thread started by start_background_thread has ended, those started meanwhile
// included. The process's shutdown calls it, so that no such thread runs on while the process
// takes its state down.
void wait_for_background_threads();

// For tests: while one lives, every start_thread of a thread named `name`, from any thread of the
// process, fails as the system refuses a thread (EAGAIN). Several may live at once.
class RefuseThreadStarts {
public:
    explicit RefuseThreadStarts(std::string name);
    ~RefuseThreadStarts();
    RefuseThreadStarts(const RefuseThreadStarts&) = delete;
    RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

private:
    std::string m_name;
};

// One thread that runs work beside its owner, one piece at a time, for as long as the owner keeps
// it: the owner hands a piece over with `run` and collects it with `wait` before it touches what
// the piece uses. Starting it once for a whole operation keeps a refused thread out of the
// operation's middle. Move-only; the thread ends (after the piece it runs) when its owner lets go.
class HelperThread {
public:
    // Starts the thread; fails as start_thread does.
    [[nodiscard]] static IoResult<HelperThread> start(std::string_view name);

    HelperThread(HelperThread&&) noexcept = default;
    HelperThread& operator=(HelperThread&&) = delete;
    HelperThread(const HelperThread&) = delete;
    ~HelperThread();

    // Hands `work` to the thread. The piece handed over before must have been waited for.
    void run(std::function<void()> work);
    // Waits until the piece handed over last has finished; returns at once when none runs.
    void wait();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::function<void()> work;
        bool busy = false;
        bool stopping = false;
    };
    HelperThread(std::shared_ptr<State> state, std::thread thread)
        : m_state(std::move(state)), m_thread(std::move(thread)) {}
    static void loop(State& state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace pelmor
