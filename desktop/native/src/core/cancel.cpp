/*
 * Holds the two process-wide cancel flags as lazily created statics and builds CancelTokens over
 * them. The default token reads a constant flag that nothing sets.
 */
#include "core/cancel.hpp"

namespace pelmor {

namespace {

// Each flag is created, false, on its first use, once even when several threads get there
// together (a function-local static).
std::atomic<bool>& cancel_flag(CancelFlag flag) {
    // Any value other than Flash selects the download flag.
    if (flag == CancelFlag::Flash) {
        static std::atomic<bool> flash_cancel_flag{false};
        return flash_cancel_flag;
    }
    static std::atomic<bool> download_cancel_flag{false};
    return download_cancel_flag;
}

const std::atomic<bool>& never_set_flag() {
    static const std::atomic<bool> flag{false};
    return flag;
}

} // namespace

void set_cancel_flag(CancelFlag flag) {
    cancel_flag(flag).store(true, std::memory_order_release);
}

void clear_cancel_flag(CancelFlag flag) {
    cancel_flag(flag).store(false, std::memory_order_release);
}

bool load_cancel_flag(CancelFlag flag) {
    return cancel_flag(flag).load(std::memory_order_acquire);
}

bool is_flash_canceled() {
    return load_cancel_flag(CancelFlag::Flash);
}

bool is_download_canceled() {
    return load_cancel_flag(CancelFlag::Download);
}

CancelToken::CancelToken() : m_flag(&never_set_flag()) {}

// The token reads and clears the same flag, so CancelToken::clear affects the process-wide state.
CancelToken CancelToken::of(CancelFlag flag) {
    CancelToken token(&cancel_flag(flag));
    token.m_clearable = &cancel_flag(flag);
    return token;
}

} // namespace pelmor
