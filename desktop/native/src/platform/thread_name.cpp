/*
 * Sets the calling thread's name through pthread_setname_np, whose macOS form names only the
 * caller while the Linux form takes the thread explicitly.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>
#include <string>

namespace pelmor {

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
    const std::string text(name.substr(0, 63));
    (void)::pthread_setname_np(text.c_str());
#else
    const std::string text(name.substr(0, 15));
    (void)::pthread_setname_np(::pthread_self(), text.c_str());
#endif
}

} // namespace pelmor
