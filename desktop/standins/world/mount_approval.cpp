#include "world/mount_approval.hpp"

namespace pelmor::sim {

MountApproval approve_mount(const std::filesystem::path&, std::string_view, std::string_view) {
    return MountApproval::Approved;
}

} // namespace pelmor::sim
