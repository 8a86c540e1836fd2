#pragma once

#include "world/world.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

// Disk Arbitration sessions of the simulated Mac. The program's Disk Arbitration layer (on Linux)
// registers each session that is scheduled on a run loop as a file in <world>/da-sessions/; the
// file holds the name of the session's abstract Unix socket (SOCK_SEQPACKET, one request per
// connection). The stand-in tools reach every registered session through it:
//
//   "appeared <bsd name>..."            disks that appeared, whole disks before their partitions;
//                                       answered "ok" once the callbacks have run
//   "disappeared <bsd name>..."         disks that are gone, partitions before their whole disk;
//                                       answered "ok" once the callbacks have run
//   "approve <bsd name> <whole disk>"   a mount waiting for approval; answered "approve", or
//                                       "dissent <status in hex> <status text>"
//
// A session whose process has died has no socket any more: it is skipped and its file removed, so
// it never blocks a mount. A session that does not answer within kSessionAnswerTimeout (its
// program stopped running its run loop) is skipped as well.

inline constexpr std::chrono::milliseconds kSessionAnswerTimeout{10000};

// A session's refusal of a mount: the Disk Arbitration status and the dissenter's text.
struct Dissent {
    std::uint32_t status = 0;
    std::string text;
};

// The status text of a Disk Arbitration return code, for the refusal messages of the tools.
std::string dissent_status_text(std::uint32_t status);

// Puts a mount of `bsd_name` (a volume of the whole disk `whole_disk`) to every registered
// session, one after the other. The first refusal ends the round and is given back; nothing when
// every session approved (or none is there).
std::optional<Dissent> ask_sessions_to_approve(const std::filesystem::path& world_dir,
                                               std::string_view bsd_name,
                                               std::string_view whole_disk);

// Tells every registered session that these disks appeared, and waits for each to have heard it.
void tell_sessions_appeared(const std::filesystem::path& world_dir,
                            const std::vector<std::string>& bsd_names);

// Tells every registered session that these disks are gone, and waits for each to have heard it.
void tell_sessions_disappeared(const std::filesystem::path& world_dir,
                               const std::vector<std::string>& bsd_names);

// The names of the attached disks of the world as a new session first hears them: each whole
// disk, then its partitions, in the order of the state file.
SimResult<std::vector<std::string>> attached_disk_names(const std::filesystem::path& world_dir);

// The names under which one disk appears: the disk, then its partitions.
SimResult<std::vector<std::string>> disk_and_partition_names(const World& world,
                                                             const SimDisk& disk);

// One request that reached a session.
struct SessionRequest {
    enum class Kind { Appeared, Disappeared, Approve };
    Kind kind = Kind::Appeared;
    // Appeared, Disappeared: the disks, in order. Approve: the volume, then its whole disk.
    std::vector<std::string> names;
    // The connection the answer goes back on; owned by the endpoint.
    int connection = -1;
};

// The listening end of one session, registered in the world while it exists. Used by one thread.
class SessionEndpoint {
public:
    // Binds a fresh abstract socket and registers it in the world's da-sessions folder.
    static SimResult<SessionEndpoint> open(const std::filesystem::path& world_dir);

    SessionEndpoint(SessionEndpoint&& other) noexcept;
    SessionEndpoint& operator=(SessionEndpoint&&) = delete;
    SessionEndpoint(const SessionEndpoint&) = delete;
    ~SessionEndpoint();

    // The descriptors to wait on (readable means work for next_request).
    std::vector<int> descriptors() const;
    // Accepts waiting connections and reads one request, without waiting. Nothing when none is
    // ready.
    std::optional<SessionRequest> next_request();
    // Sends the answer to a request and closes its connection. A request is answered once.
    void answer(const SessionRequest& request, std::string_view text);

private:
    SessionEndpoint(int listener, std::filesystem::path file)
        : m_listener(listener), m_file(std::move(file)) {}
    void close_connection(int fd);

    int m_listener = -1;
    std::filesystem::path m_file;
    // Connections not yet read, and those whose request waits for its answer.
    std::vector<int> m_connections;
    std::vector<int> m_awaiting;
};

} // namespace pelmor::sim
