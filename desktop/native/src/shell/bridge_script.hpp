#pragma once

#include <string>
#include <string_view>

namespace pelmor {

// The name of the script message handler that the injected script posts calls to.
inline constexpr std::string_view kBridgeHandlerName = "__shell_ipc";

// Draws the per-launch call key: 32 random bytes from the system, as 64 hexadecimal digits.
// A system without a random source is a fault that ends the process.
std::string draw_call_key();

// The script injected at document start into the page's main frame. It defines
// `window.__shell` with `invoke(command, args)` and `listen(event, handler)`, and holds the call
// key in its closure, out of the page's reach.
std::string bridge_script(std::string_view call_key);

} // namespace pelmor
