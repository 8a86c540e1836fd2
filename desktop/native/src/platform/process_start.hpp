#pragma once

namespace pelmor {

// What the process does first, before the program's own code runs: opens /dev/null for each of
// descriptors 0, 1 and 2 that is closed, ignores SIGPIPE (so a write to a closed pipe or socket
// reports an error instead of ending the process) and names the calling thread "main". A
// descriptor that cannot be opened ends the process.
void prepare_process_start();

} // namespace pelmor
