#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pelmor {

// The size of a memory page.
std::size_t page_size();

// A zero-filled byte buffer that starts on a page boundary, as a raw disk opened for unbuffered
// transfers requires of the memory it reads into and writes from. Move-only.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t size);

    std::uint8_t* data() { return m_data.get(); }
    const std::uint8_t* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    std::span<std::uint8_t> span() { return {m_data.get(), m_size}; }
    std::span<const std::uint8_t> span() const { return {m_data.get(), m_size}; }

private:
    struct Free {
        void operator()(std::uint8_t* data) const;
    };
    std::unique_ptr<std::uint8_t[], Free> m_data;
    std::size_t m_size = 0;
};

} // namespace pelmor
