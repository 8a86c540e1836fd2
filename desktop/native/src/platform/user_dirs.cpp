/*
 * Finds the home folder, trying HOME before the password database entry for the real user id, and
 * reports the process id.
 */
#include "platform/user_dirs.hpp"

#include "platform/environment.hpp"

#include <cerrno>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelmor {

std::optional<std::filesystem::path> home_directory() {
    if (const auto home = environment_variable("HOME"); home && !home->empty())
        return std::filesystem::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, and the lookup then starts from 16384
    // bytes. Growth stops at 1 MiB (1u << 20), so from 16384 there are at most six doublings.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A buffer too small for the entry is grown and the lookup repeated.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // getpwuid_r leaves found null when no entry exists or the lookup failed, which includes an
    // ERANGE that is still reported at the 1 MiB cap.
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

} // namespace pelmor
