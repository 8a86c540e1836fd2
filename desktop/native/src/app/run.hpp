#pragma once

namespace pelmor {

// Assembles the shell application (the dialog plugin, the opener plugin, `dispatch_command` as
// the command handler), builds the application context on its own thread, then builds and runs
// the application. The process ends inside: with the event loop's status when the window
// closes, with status 101 when the context could not be created, or aborted on a fatal error.
[[noreturn]] void run();

} // namespace pelmor
