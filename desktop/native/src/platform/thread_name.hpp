#pragma once

#include <string_view>

namespace pelmor {

// Names the calling thread for debuggers and process listings. Linux keeps at most 15 bytes of a
// thread's name, so a longer one is cut there; macOS keeps 63. A failure is ignored: the name is
// only informative.
void set_current_thread_name(std::string_view name);

} // namespace pelmor
