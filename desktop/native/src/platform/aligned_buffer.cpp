/*
 * Allocates zero-filled, page-aligned byte buffers. The page size is read from the system once and
 * cached, so the allocation and the deleter always pass the same alignment, as aligned new and
 * delete require.
 */
#include "platform/aligned_buffer.hpp"

#include <cstring>
#include <new>
#include <unistd.h>

namespace pelmor {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        // sysconf gives -1 on failure; 4096 is then assumed.
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

AlignedBuffer::AlignedBuffer(std::size_t size) : m_size(size) {
    // A zero-sized buffer still gets a valid, aligned pointer.
    auto* data = static_cast<std::uint8_t*>(
        ::operator new(size == 0 ? 1 : size, std::align_val_t(page_size())));
    std::memset(data, 0, size);
    m_data.reset(data);
}

void AlignedBuffer::Free::operator()(std::uint8_t* data) const {
    ::operator delete(data, std::align_val_t(page_size()));
}

} // namespace pelmor
