/*
 * On Linux only, an absolute tool path gets PELMOR_STANDINS_ROOT put in front of it; bare names
 * and every macOS path pass through unchanged.
 */
#include "platform/tool_paths.hpp"

namespace pelmor {

std::string tool_path(std::string_view tool) {
#if defined(__APPLE__)
    return std::string(tool);
#else
    if (!tool.starts_with('/'))
        return std::string(tool);
    return std::string(PELMOR_STANDINS_ROOT) + std::string(tool);
#endif
}

} // namespace pelmor
