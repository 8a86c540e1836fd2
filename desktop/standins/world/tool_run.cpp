/*
 * Starts a helper tool with posix_spawnp, with stdin on /dev/null and stdout and stderr on two
 * pipes. It gives the tool a copy of the environment with MTOOLS_SKIP_CHECK forced to 1. The
 * parent polls both pipes until each reaches end of file, then reaps the child and records its
 * exit status. run_tool_checked turns a nonzero status into an error built from stderr.
 */
#include "world/tool_run.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace pelmor::sim {

namespace {

struct Descriptor {
    int fd = -1;
    // close() resets fd to -1, so a later close or the destructor does nothing more; early returns
    // release every pipe end.
    ~Descriptor() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace

SimResult<ToolOutput> run_tool(const std::vector<std::string>& argv) {
    Descriptor out_read, out_write, err_read, err_write;
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 1 and 2 gives the child
    // copies without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    out_read.fd = fds[0];
    out_write.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    err_read.fd = fds[0];
    err_write.fd = fds[1];

    std::vector<std::string> environment;
    // Any inherited MTOOLS_SKIP_CHECK is dropped before appending "=1", so the child sees exactly
    // one.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "MTOOLS_SKIP_CHECK=", 18) != 0)
            environment.emplace_back(*entry);
    environment.emplace_back("MTOOLS_SKIP_CHECK=1");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected("cannot run " + argv[0] + ": " + std::strerror(error));
    // The parent must close its write ends, or read() would never see end of file while it still
    // holds them.
    out_write.close();
    err_write.close();

    ToolOutput output;
    std::array<char, 65536> buffer;
    // Both pipes are drained together, so a tool that fills one pipe is not blocked while the
    // other is being read. A closed source has fd -1, which poll skips.
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        std::array<pollfd, 2> polled = {pollfd{out_read.fd, POLLIN, 0},
                                        pollfd{err_read.fd, POLLIN, 0}};
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (auto [index, source, sink] :
             {std::tuple{0, &out_read, &output.out}, std::tuple{1, &err_read, &output.err}}) {
            if (source->fd < 0 || polled[index].revents == 0)
                continue;
            const ssize_t n = ::read(source->fd, buffer.data(), buffer.size());
            // An interrupted read is retried on the next poll round.
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error closes that source, which ends the loop once both are
            // closed.
            if (n <= 0)
                source->close();
            else
                sink->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as -1.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

SimResult<std::string> run_tool_checked(const std::vector<std::string>& argv) {
    auto output = run_tool(argv);
    if (!output)
        return std::unexpected(output.error());
    if (output->status != 0) {
        std::string message = output->err;
        // Trailing newlines and blanks are cut, e.g. "bad size\n" gives "mkfs.fat failed: bad
        // size".
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        return std::unexpected(argv[0] + " failed: " + message);
    }
    return std::move(output->out);
}

} // namespace pelmor::sim
