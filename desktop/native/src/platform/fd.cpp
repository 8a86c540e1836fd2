#include "platform/fd.hpp"

#include <unistd.h>

namespace pelmor {

void Fd::reset(int fd) {
    const int old = std::exchange(m_fd, fd);
    // close() is not repeated on EINTR: on Linux the descriptor is released even then, and a
    // second close could hit a descriptor another thread has just opened.
    if (old >= 0 && old != fd)
        ::close(old);
}

} // namespace pelmor
