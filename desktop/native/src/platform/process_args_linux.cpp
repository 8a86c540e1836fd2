#include "platform/process_args.hpp"

#include <fstream>
#include <iterator>

namespace pelmor {

std::vector<std::string> process_arguments() {
    // The kernel keeps the arguments as NUL-terminated strings, one after the other.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file)
        return {};
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        arguments.emplace_back(bytes, start, end - start);
        start = end + 1;
    }
    return arguments;
}

} // namespace pelmor
