// The property-list reader and the diskutil records on arbitrary tool output.
#include "disks/diskutil_records.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)pelmor::decode_diskutil_info(bytes);
    (void)pelmor::decode_diskutil_list(bytes);
    return 0;
}
