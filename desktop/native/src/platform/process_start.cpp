/*
 * Readies the process before other code runs. Filling any closed descriptor among 0 to 2 with
 * /dev/null keeps later files and pipes from taking those numbers, where writes meant for standard
 * output or error would land.
 */
#include "platform/process_start.hpp"

#include "core/try.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace pelmor {

void prepare_process_start() {
    // Ascending order matters: once the lower descriptors are open, the lowest free one is fd.
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF marks a closed descriptor; any other outcome leaves it as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor, which is this one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        VERIFY(opened == fd);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    pthread_setname_np(pthread_self(), "main");
}

} // namespace pelmor
