#include "world/da_sessions.hpp"

#include "world/partitions.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelmor::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionsFolder = "da-sessions";
// Each request and each answer is taken in a single recv of at most this many bytes.
constexpr std::size_t kMaxMessage = 4096;

fs::path sessions_dir(const fs::path& world_dir) {
    return world_dir / kSessionsFolder;
}

// The address of an abstract socket: a leading zero byte, then the name (no terminator).
socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
    // The zeroed sun_path[0] is what makes the name abstract. The name is cut to fit the remaining
    // bytes of sun_path. The returned length is the offset of sun_path plus 1 plus the name
    // length, because an abstract name has no terminator and any bytes counted past it would
    // become part of the name.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Splits on any run of whitespace. Empty or all-blank text gives no words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// One round trip to one session: sends the request, waits for the answer. Nothing when the
// session is gone (its file is removed then), does not answer in time or fails otherwise.
std::optional<std::string> ask_session(const fs::path& file, std::string_view request) {
    std::string name;
    // An unreadable or empty registration yields nothing but leaves the file in place. Only a
    // refused connection removes it.
    if (!std::getline(std::ifstream(file), name) || name.empty())
        return std::nullopt;
    // There is one fresh connection per request. SOCK_SEQPACKET keeps the request and the answer
    // as whole messages.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // errno is saved before close, which may overwrite it.
        const int code = errno;
        ::close(fd);
        // Nobody listens under that name any more: the session's process has gone.
        if (code == ECONNREFUSED || code == ENOENT) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        return std::nullopt;
    }
    std::optional<std::string> answer;
    // The request must go out in one whole message. MSG_NOSIGNAL turns a vanished peer into an
    // error instead of SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        // The deadline is fixed once. Each poll waits only for the time that is left, so retries
        // after EINTR do not stretch the total past kSessionAnswerTimeout.
        const auto deadline = std::chrono::steady_clock::now() + kSessionAnswerTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd polled{fd, POLLIN, 0};
            const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // A timeout or poll error ends the wait. An answer that has already arrived is still
            // returned.
            if (ready <= 0)
                break;
            char buffer[kMaxMessage];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // After its answer the session closes the connection: waiting for that end means that
            // once a tool is done, no session still holds a connection of its.
            if (n > 0 && !answer) {
                answer = std::string(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // This is reached when recv reports the connection closed, fails, or delivers a second
            // message; each of these ends the round trip.
            break;
        }
    }
    ::close(fd);
    return answer;
}

std::vector<fs::path> registered_sessions(const fs::path& world_dir) {
    std::vector<fs::path> files;
    std::error_code error;
    // A missing folder leaves the iterator at its end, so the result is an empty list. Temporary
    // ".new" files are skipped.
    for (const auto& entry : fs::directory_iterator(sessions_dir(world_dir), error))
        if (entry.path().extension() == ".session")
            files.push_back(entry.path());
    // Sorting makes every tool ask the sessions in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string unique_session_name() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // The process id, a per-process counter and 64 random bits together keep the names of
    // endpoints within one process and across processes apart.
    const std::uint64_t token = (std::uint64_t(random()) << 32) | random();
    char text[96];
    std::snprintf(text, sizeof text, "pelmor-da-%d-%u-%016llx", int(::getpid()), counter++,
                  static_cast<unsigned long long>(token));
    return text;
}

} // namespace

std::string dissent_status_text(std::uint32_t status) {
    static constexpr std::pair<std::uint32_t, std::string_view> kTexts[] = {
        {0xF8DA0001, "error"},          {0xF8DA0002, "busy"},
        {0xF8DA0003, "bad argument"},   {0xF8DA0004, "exclusive access"},
        {0xF8DA0005, "no resources"},   {0xF8DA0006, "not found"},
        {0xF8DA0007, "not mounted"},    {0xF8DA0008, "not permitted"},
        {0xF8DA0009, "not privileged"}, {0xF8DA000A, "not ready"},
        {0xF8DA000B, "not writable"},   {0xF8DA000C, "unsupported"},
    };
    // Codes outside the table give "unknown status".
    for (const auto& [code, text] : kTexts)
        if (code == status)
            return std::string(text);
    return "unknown status";
}

std::optional<Dissent> ask_sessions_to_approve(const fs::path& world_dir, std::string_view bsd_name,
                                               std::string_view whole_disk) {
    // For example, "approve disk4s1 disk4".
    const std::string request = "approve " + std::string(bsd_name) + " " + std::string(whole_disk);
    for (const auto& file : registered_sessions(world_dir)) {
        const auto answer = ask_session(file, request);
        // No answer, an answer of "approve", or any other text counts as consent, and the round
        // goes on to the next session.
        if (!answer || !answer->starts_with("dissent "))
            continue;
        // Skips the 8 characters of "dissent ". For "dissent F8DA0008 not permitted", the status
        // becomes 0xF8DA0008 and the text becomes "not permitted". A status that is not hex parses
        // as 0.
        std::istringstream in(answer->substr(8));
        Dissent dissent;
        std::string status;
        in >> status;
        dissent.status = static_cast<std::uint32_t>(std::strtoul(status.c_str(), nullptr, 16));
        std::getline(in >> std::ws, dissent.text);
        return dissent;
    }
    return std::nullopt;
}

namespace {

void tell_sessions(const fs::path& world_dir, std::string request,
                   const std::vector<std::string>& bsd_names) {
    // An empty list sends nothing. A request made of the bare word would be answered "error",
    // because next_request wants at least one name.
    if (bsd_names.empty())
        return;
    for (const auto& name : bsd_names)
        request += " " + name;
    for (const auto& file : registered_sessions(world_dir))
        (void)ask_session(file, request);
}

} // namespace

void tell_sessions_appeared(const fs::path& world_dir, const std::vector<std::string>& bsd_names) {
    tell_sessions(world_dir, "appeared", bsd_names);
}

void tell_sessions_disappeared(const fs::path& world_dir,
                               const std::vector<std::string>& bsd_names) {
    tell_sessions(world_dir, "disappeared", bsd_names);
}

SimResult<std::vector<std::string>> disk_and_partition_names(const World& world,
                                                             const SimDisk& disk) {
    std::vector<std::string> names = {disk.identifier};
    // A partition table that cannot be read fails the whole call. The whole-disk name is not
    // returned alone in that case.
    auto table = read_partition_table(world.image_path(disk), disk.identifier);
    if (!table)
        return std::unexpected(table.error());
    for (const auto& partition : table->partitions)
        names.push_back(partition.identifier);
    return names;
}

SimResult<std::vector<std::string>> attached_disk_names(const fs::path& world_dir) {
    auto world = read_world(world_dir);
    if (!world)
        return std::unexpected(world.error());
    std::vector<std::string> names;
    for (const auto& disk : world->disks()) {
        // Detached disks are left out. The first disk whose names cannot be read ends the call
        // with that error.
        if (!disk.attached)
            continue;
        auto more = disk_and_partition_names(*world, disk);
        if (!more)
            return std::unexpected(more.error());
        names.insert(names.end(), more->begin(), more->end());
    }
    return names;
}

SimResult<SessionEndpoint> SessionEndpoint::open(const fs::path& world_dir) {
    const std::string name = unique_session_name();
    // The listener is non-blocking so that the accept loop in next_request stops once no
    // connection is pending.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    // The socket is bound and listening before the file is written. A tool that finds the
    // registration can therefore connect at once.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0) {
        const int code = errno;
        ::close(listener);
        return std::unexpected(std::string("cannot listen as ") + name + ": " +
                               std::strerror(code));
    }
    std::error_code error;
    // An error here is not reported on its own. It shows up as the failed write below.
    fs::create_directories(sessions_dir(world_dir), error);
    const fs::path file = sessions_dir(world_dir) / (name + ".session");
    const fs::path temporary = sessions_dir(world_dir) / (name + ".new");
    // Written aside and renamed, so a tool never reads half a name.
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << name << '\n';
        written = static_cast<bool>(out.flush());
    }
    if (written)
        fs::rename(temporary, file, error);
    if (!written || error) {
        fs::remove(temporary, error);
        ::close(listener);
        return std::unexpected("cannot register a Disk Arbitration session in " +
                               sessions_dir(world_dir).string());
    }
    return SessionEndpoint(listener, file);
}

SessionEndpoint::SessionEndpoint(SessionEndpoint&& other) noexcept
    : m_listener(std::exchange(other.m_listener, -1)), m_file(std::move(other.m_file)),
      m_connections(std::move(other.m_connections)), m_awaiting(std::move(other.m_awaiting)) {
    // The moved-from endpoint is emptied so that its destructor neither removes the registration
    // nor closes descriptors that now belong to the new owner.
    other.m_file.clear();
    other.m_connections.clear();
    other.m_awaiting.clear();
}

SessionEndpoint::~SessionEndpoint() {
    // The registration goes first so tools stop finding the session. A tool that still connects
    // before the close gets refused and removes the file itself.
    if (!m_file.empty()) {
        std::error_code ignored;
        fs::remove(m_file, ignored);
    }
    for (int fd : m_connections)
        ::close(fd);
    for (int fd : m_awaiting)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

std::vector<int> SessionEndpoint::descriptors() const {
    // Connections that wait for an answer are left out, since they are never read again.
    std::vector<int> fds = {m_listener};
    fds.insert(fds.end(), m_connections.begin(), m_connections.end());
    return fds;
}

void SessionEndpoint::close_connection(int fd) {
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), fd),
                        m_connections.end());
    ::close(fd);
}

std::optional<SessionRequest> SessionEndpoint::next_request() {
    for (;;) {
        // Accepts every pending connection. The non-blocking listener makes accept4 fail once none
        // is left.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        m_connections.push_back(fd);
    }
    // A copy is iterated because the loop body removes entries from m_connections.
    const std::vector<int> connections = m_connections;
    for (int fd : connections) {
        char buffer[kMaxMessage];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // A read of 0 or a hard error means the peer closed or failed, and the connection is
        // dropped without an answer.
        if (n <= 0) {
            close_connection(fd);
            continue;
        }
        // The connection now waits for its answer; it is no longer read.
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), fd),
                            m_connections.end());
        m_awaiting.push_back(fd);
        auto words = split_words(std::string_view(buffer, static_cast<std::size_t>(n)));
        SessionRequest request;
        request.connection = fd;
        // "appeared" and "disappeared" need at least one name, and "approve" needs exactly two.
        // For example, "approve disk4s1" is answered "error" right away, and the loop looks at the
        // next connection.
        if (words.size() >= 2 && words[0] == "appeared") {
            request.kind = SessionRequest::Kind::Appeared;
        } else if (words.size() >= 2 && words[0] == "disappeared") {
            request.kind = SessionRequest::Kind::Disappeared;
        } else if (words.size() == 3 && words[0] == "approve") {
            request.kind = SessionRequest::Kind::Approve;
        } else {
            answer(request, "error");
            continue;
        }
        request.names.assign(words.begin() + 1, words.end());
        // At most one request is handed out per call. The caller repeats until nothing is
        // returned.
        return request;
    }
    return std::nullopt;
}

void SessionEndpoint::answer(const SessionRequest& request, std::string_view text) {
    const auto it = std::find(m_awaiting.begin(), m_awaiting.end(), request.connection);
    // A connection that was never read or was already answered is ignored, so a second answer does
    // nothing.
    if (it == m_awaiting.end())
        return;
    // The send does not block and its result is ignored. Closing the connection is what ends the
    // asker's wait in ask_session.
    m_awaiting.erase(it);
    (void)::send(request.connection, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(request.connection);
}

} // namespace pelmor::sim
