#pragma once

#include <filesystem>
#include <string_view>

namespace pelmor::sim {

enum class MountApproval { Approved, Refused };

// Decides whether the volume `bsd_name` (such as disk2s1) of the whole disk `whole_disk` may be
// mounted. Every mount that the stand-in diskutil performs ("mount", "mountDisk") asks here
// first; this is where the program's Disk Arbitration layer on Linux puts the request to its
// mount-approval callbacks. Until that layer exists, nothing refuses: every mount is approved.
// Called without the world lock held, so whoever answers may look at the world itself.
MountApproval approve_mount(const std::filesystem::path& world_dir, std::string_view bsd_name,
                            std::string_view whole_disk);

} // namespace pelmor::sim
