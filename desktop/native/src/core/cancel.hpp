#pragma once

#include <atomic>

namespace pelmor {

// The process-wide cancel flags: set by the cancel commands (release), cleared by the start of a
// job of their kind (release), read by that job (acquire).
enum class CancelFlag { Flash, Download };
void set_cancel_flag(CancelFlag flag);
void clear_cancel_flag(CancelFlag flag);
bool load_cancel_flag(CancelFlag flag);

// The acquire read of the flash cancel flag, checked by the flashing job.
bool is_flash_canceled();
// The acquire read of the download cancel flag, checked by the download job.
bool is_download_canceled();

// A job's view of the flag that can stop it. The task frame hands a job the token of its
// command's process-wide flag; a test gives a job a token over a flag of its own, so that cases
// never share state. Copies read the same flag, which must outlive them.
class CancelToken {
public:
    // A token that is never canceled.
    CancelToken();
    // A token that reads `flag`; `clear` leaves it alone.
    explicit CancelToken(const std::atomic<bool>* flag) : m_flag(flag) {}
    // The token of a process-wide flag, which `clear` clears.
    static CancelToken of(CancelFlag flag);

    // The acquire read of the flag.
    bool is_canceled() const { return m_flag->load(std::memory_order_acquire); }
    // Stores false into a process-wide flag (release), for a job that clears its flag itself once
    // it knows that it runs: a cancel meant for an earlier job does not stop it then, and a job
    // refused before that point leaves a running one's cancel alone. Does nothing for the other
    // tokens.
    void clear() const {
        if (m_clearable != nullptr)
            m_clearable->store(false, std::memory_order_release);
    }

private:
    const std::atomic<bool>* m_flag;
    std::atomic<bool>* m_clearable = nullptr;
};

} // namespace pelmor
