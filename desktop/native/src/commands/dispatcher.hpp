#pragma once

#include "core/cancel.hpp"
#include "core/command_call.hpp"

#include <string>
#include <vector>

namespace pelmor {

// The program's command handler. Takes every page call of a program command (the shell sends
// "plugin:" names to its plugins instead). Returns true when `call.name` is one of the program's
// commands and the call has been taken: answered at once, or moved into a task that answers it
// later. Returns false, leaving `call` untouched, for any other name; the shell then answers
// "Command {} not found" itself. Runs on the main thread.
bool dispatch_command(CommandCall& call);

// True when one of the process's arguments, the program path included, is exactly "--reset".
// Reads the arguments anew at each call.
bool should_reset_preferences();
// The rule behind it: an argument equal to "--reset", byte for byte, with nothing around it.
bool arguments_request_reset(const std::vector<std::string>& arguments);

// Stops the task runtime, if it was started: tasks whose job has not run yet are answered with
// their command's "... task failed: task N was cancelled" text. Called by the shell at exit.
void shutdown_task_runtime();

} // namespace pelmor
