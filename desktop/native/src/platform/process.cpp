/*
 * Starts external programs with posix_spawnp and owns each one until it has been reaped.
 * Child::spawn fills a SpawnSetup with signal settings and file actions that connect the child's
 * descriptors 0, 1 and 2 to a pipe, /dev/null or the caller's descriptor, then keeps the parent's
 * pipe ends in the Child. collect drains those ends in one poll loop and ends with wait;
 * wait_readable_reading_stderr may run before it and leaves early standard error in m_stderr_read
 * for collect to take. m_status holds the first successful reap, and from then on wait, try_wait,
 * kill and kill_and_reap call neither waitpid nor kill again.
 */
#include "platform/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, passed unchanged to posix_spawnp so the child inherits it.
extern char** environ;

namespace pelmor {

namespace {

// Takes the error number as an argument because the posix_spawn functions return it instead of
// setting errno.
std::unexpected<CommandError> os_failure(int code) {
    return std::unexpected(CommandError(IoError::from_os(code)));
}

// Must run right after the failing call, before anything else can change errno.
std::unexpected<CommandError> last_os_failure() {
    return os_failure(errno);
}

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close on exec: the child receives only the copies placed on 0, 1 and 2.
Result<Pipe> make_pipe() {
    int fds[2];
    // Setting close-on-exec in the same call leaves no moment in which a child started by another
    // thread could inherit these ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return last_os_failure();
    return Pipe{Fd::adopt(fds[0]), Fd::adopt(fds[1])};
}

// Any status that is not a signal death is read as an exit; no waitpid here passes WUNTRACED, so
// stopped states do not arrive. Example: exit(3) gives {Exited, 3}, death by SIGKILL gives
// {Signaled, 9}.
ExitStatus decode_wait_status(int status) {
    if (WIFSIGNALED(status))
        return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
    return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

// The spawn attribute and file-action objects of one start, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() = default;
    // The two flags matter because init can fail halfway, and only objects that were initialised
    // may be destroyed.
    ~SpawnSetup() {
        if (m_actions_ready)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_ready)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Must succeed before dup_to, open_null or the accessors are used.
    Result<void> init() {
        if (int error = ::posix_spawn_file_actions_init(&m_actions))
            return os_failure(error);
        m_actions_ready = true;
        if (int error = ::posix_spawnattr_init(&m_attributes))
            return os_failure(error);
        m_attributes_ready = true;
        // The program ignores SIGPIPE; a tool must start with the default behaviour and an
        // empty signal mask, as it would from a shell.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        if (int error = ::posix_spawnattr_setsigdefault(&m_attributes, &defaults))
            return os_failure(error);
        if (int error = ::posix_spawnattr_setsigmask(&m_attributes, &empty))
            return os_failure(error);
        // Without these flags posix_spawn ignores the default and mask settings made above.
        if (int error = ::posix_spawnattr_setflags(&m_attributes,
                                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
            return os_failure(error);
        return {};
    }

    // The dup2 runs in the child at spawn time, in the order the actions were added; the copy
    // placed on target does not carry close-on-exec, so it survives the exec even though the
    // source has O_CLOEXEC.
    Result<void> dup_to(int fd, int target) {
        if (int error = ::posix_spawn_file_actions_adddup2(&m_actions, fd, target))
            return os_failure(error);
        return {};
    }

    Result<void> open_null(int target, int flags) {
        if (int error =
                ::posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", flags, 0))
            return os_failure(error);
        return {};
    }

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actions_ready = false;
    bool m_attributes_ready = false;
};

// Reads the current flags first so that setting O_NONBLOCK keeps the others.
Result<void> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return last_os_failure();
    return {};
}

} // namespace

Result<Child> Child::spawn(const SpawnOptions& options) {
    SpawnSetup setup;
    TRY(setup.init());

    std::optional<Pipe> stdin_pipe;
    // Each descriptor gets its file action before the spawn; a pipe's other end stays in the
    // parent.
    if (options.stdin_text) {
        stdin_pipe = TRY(make_pipe());
        TRY(setup.dup_to(stdin_pipe->read_end.get(), STDIN_FILENO));
    } else {
        TRY(setup.open_null(STDIN_FILENO, O_RDONLY));
    }
    std::optional<Pipe> stdout_pipe;
    if (options.stdout_fd < 0) {
        stdout_pipe = TRY(make_pipe());
        TRY(setup.dup_to(stdout_pipe->write_end.get(), STDOUT_FILENO));
    } else {
        TRY(setup.dup_to(options.stdout_fd, STDOUT_FILENO));
    }
    // Standard error is always a pipe, so collect and wait_readable_reading_stderr can read it.
    Pipe stderr_pipe = TRY(make_pipe());
    TRY(setup.dup_to(stderr_pipe.write_end.get(), STDERR_FILENO));

    // Room for the program name, each argument and the terminating null. The pointers refer to
    // options' strings, which are only used during posix_spawnp; argv[0] is the program exactly as
    // given.
    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare name and, with glibc, reports a failed exec (such as
    // ENOENT) as its result, so no child is left behind then.
    if (int error = ::posix_spawnp(&pid, options.program.c_str(), setup.actions(),
                                   setup.attributes(), argv.data(), environ))
        return os_failure(error);

    // From here the child exists; if anything below fails, the Child's destructor kills and
    // reaps it.
    Child child;
    child.m_pid = pid;
    if (stdin_pipe) {
        child.m_stdin = std::move(stdin_pipe->write_end);
        child.m_stdin_text = *options.stdin_text;
        // Only the parent's end is made non-blocking: the two ends of a pipe are separate open
        // files, so the child's reads still block.
        TRY(set_nonblocking(child.m_stdin.get()));
    }
    // With a caller's stdout_fd, m_stdout stays empty, so collect skips that slot and stdout_bytes
    // stays empty.
    if (stdout_pipe)
        child.m_stdout = std::move(stdout_pipe->read_end);
    child.m_stderr = std::move(stderr_pipe.read_end);
    // The child's ends (still open here, closed when the pipes go out of scope) must be closed in
    // the parent, so that reading sees the end once the child has exited.
    return child;
}

// The exchange leaves other with pid -1 and no status, so its destructor does nothing.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_status(std::exchange(other.m_status, {})),
      m_stdin(std::move(other.m_stdin)), m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)), m_stdin_text(std::move(other.m_stdin_text)),
      m_stderr_read(std::move(other.m_stderr_read)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held before is killed and reaped first, so overwriting its pid cannot leave it
        // behind.
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::exchange(other.m_status, {});
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_stdin_text = std::move(other.m_stdin_text);
        m_stderr_read = std::move(other.m_stderr_read);
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
}

void Child::kill_and_reap() {
    // Nothing to do for a moved-from Child or one already reaped.
    if (m_pid < 0 || m_status)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // Retries only on EINTR, so a signal arriving during the wait cannot leave the child unreaped.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = decode_wait_status(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status)
        return m_status;
    int status = 0;
    pid_t result;
    do {
        // WNOHANG makes waitpid return 0 while the child runs, which becomes an empty optional.
        result = ::waitpid(m_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return last_os_failure();
    if (result == 0)
        return std::optional<ExitStatus>{};
    m_status = decode_wait_status(status);
    return m_status;
}

Result<ExitStatus> Child::wait() {
    if (m_status)
        return *m_status;
    int status = 0;
    // Blocks until the child exits; an interrupted wait is simply repeated.
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            return last_os_failure();
    }
    m_status = decode_wait_status(status);
    return *m_status;
}

Result<void> Child::kill() {
    // A reaped pid may already belong to another process, so no signal is sent then.
    if (m_status)
        return {};
    if (::kill(m_pid, SIGKILL) != 0)
        return last_os_failure();
    return {};
}

Result<bool> Child::wait_readable_reading_stderr(int fd, std::chrono::milliseconds timeout) {
    // A negative descriptor, ours once standard error has ended, is skipped by poll.
    std::array<pollfd, 2> fds{};
    fds[0] = {fd, POLLIN, 0};
    fds[1] = {m_stderr.get(), POLLIN, 0};
    // The timeout is passed as int milliseconds; poll's EINTR is reported as false so the caller
    // can just call again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0) {
        if (errno == EINTR)
            return false;
        return last_os_failure();
    }
    if (m_stderr && fds[1].revents != 0) {
        std::array<char, 65536> buffer;
        // One read per call, at most 64 KiB; a read that ends in EINTR or EAGAIN drops nothing and
        // is retried on the next call.
        const ssize_t n = ::read(m_stderr.get(), buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return last_os_failure();
        if (n == 0)
            m_stderr.reset();
        else if (n > 0)
            m_stderr_read.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // With fd negative, fds[0] is skipped by poll and this is always false.
    return fd >= 0 && fds[0].revents != 0;
}

Result<ProcessOutput> Child::collect() {
    ProcessOutput output;
    output.stderr_bytes = std::exchange(m_stderr_read, {});
    std::size_t stdin_written = 0;
    // Empty text closes the pipe at once, so the child reads end of file straight away instead of
    // waiting.
    if (m_stdin && m_stdin_text.empty())
        m_stdin.reset();

    std::array<char, 65536> buffer;
    // Runs until all three ends are closed; each closes at its own end of data or, for stdin, once
    // all text is written.
    while (m_stdin || m_stdout || m_stderr) {
        // Slots: 0 standard input, 1 standard output, 2 standard error; a closed one is skipped.
        std::array<pollfd, 3> fds{};
        fds[0] = {m_stdin.get(), POLLOUT, 0};
        fds[1] = {m_stdout.get(), POLLIN, 0};
        fds[2] = {m_stderr.get(), POLLIN, 0};
        // No timeout: the loop waits as long as the child keeps any of its ends open.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return last_os_failure();
        }
        if (m_stdin && fds[0].revents != 0) {
            // A partial write advances stdin_written and the rest is offered on a later pass.
            // Example: 10 bytes, 4 written, then the next write starts at offset 4 with 6 bytes.
            const ssize_t n = ::write(m_stdin.get(), m_stdin_text.data() + stdin_written,
                                      m_stdin_text.size() - stdin_written);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return last_os_failure();
            if (n == 0)
                return std::unexpected(CommandError(
                    IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer")));
            if (n > 0)
                stdin_written += static_cast<std::size_t>(n);
            if (stdin_written == m_stdin_text.size())
                m_stdin.reset();
        }
        struct Source {
            std::size_t slot;
            Fd* fd;
            std::string* sink;
        };
        // Both outputs share one buffer, each read being appended to its sink before the next
        // read.
        for (auto [slot, fd, sink] : {Source{1, &m_stdout, &output.stdout_bytes},
                                      Source{2, &m_stderr, &output.stderr_bytes}}) {
            // A hang-up also sets revents, and the read then returns 0, which closes that end.
            if (!*fd || fds[slot].revents == 0)
                continue;
            const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return last_os_failure();
            }
            if (n == 0)
                fd->reset();
            else
                sink->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    // Only after every pipe has ended, so the wait cannot block on a child stalled writing.
    output.status = TRY(wait());
    return output;
}

Result<ProcessOutput> run_process(const SpawnOptions& options) {
    // If collect fails, the Child's destructor kills and reaps it on return.
    Child child = TRY(Child::spawn(options));
    return child.collect();
}

} // namespace pelmor
