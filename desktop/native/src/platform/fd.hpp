#pragma once

#include <utility>

namespace pelmor {

// Owns one open file descriptor and closes it when it goes away. Move-only: exactly one owner
// closes a descriptor, and a moved-from owner holds none.
class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }

    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    // Takes ownership of `fd` (a negative value means none).
    static Fd adopt(int fd) { return Fd(fd); }

    // The descriptor, or -1 when none is held. Ownership stays here.
    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }
    explicit operator bool() const { return is_open(); }

    // Gives up ownership without closing; the caller closes the descriptor.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

    // Closes the held descriptor (a failure to close is ignored: the descriptor is gone either
    // way) and takes `fd` in its place.
    void reset(int fd = -1);

private:
    explicit Fd(int fd) : m_fd(fd) {}

    int m_fd = -1;
};

} // namespace pelmor
