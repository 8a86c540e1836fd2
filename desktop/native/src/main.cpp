#include "app/run.hpp"
#include "platform/process_start.hpp"

namespace pelmor {

// The program's own entry: hands over to `run`, which never returns.
[[noreturn]] void program_entry() {
    run();
}

} // namespace pelmor

int main() {
    pelmor::prepare_process_start();
    pelmor::program_entry();
}
