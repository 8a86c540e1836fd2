#pragma once

// nginx and lighttpd as Debian ships them, each started for one test on 127.0.0.1 from a
// configuration file of the test's own, serving a folder of files: the answers a download meets
// from the servers that users have, with an access log of what each request got.

#include "scratch_dir.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pelmor::test_support {

enum class StockServerKind { Nginx, Lighttpd };

// One answered request as the server's access log has it.
struct LoggedRequest {
    int status = 0;
    std::string range; // the request's Range header; "" when it had none
    bool operator==(const LoggedRequest&) const = default;
};

// One line of the access log: the request, and the bytes of body the server sent for it.
struct LoggedAnswer {
    LoggedRequest request;
    std::uint64_t body_bytes = 0;
};

inline std::ostream& operator<<(std::ostream& out, const LoggedRequest& request) {
    return out << request.status << " \"" << request.range << "\"";
}

// A stock server on a free loopback port, answering from start until it is stopped. Everything it
// writes (configuration, logs, pid and temporary files) stays in a scratch folder of its own, so
// that servers of tests running side by side never meet. nginx runs in the foreground as one
// process (no master, so no worker outlives a kill); lighttpd runs in the foreground too. The
// destructor kills and reaps it, and it is killed too when the thread that started it ends (keep
// it on the test's own thread) or the test process dies.
class StockServer {
public:
    // Starts the server and waits until it answers. `server_lines` go into nginx's server block
    // as they are (lighttpd takes none). Throws std::runtime_error with what went wrong: the
    // binary is not installed, or the server did not start.
    explicit StockServer(StockServerKind kind, std::vector<std::string> server_lines = {})
        : m_kind(kind), m_scratch(name()), m_server_lines(std::move(server_lines)) {
        if (m_kind != StockServerKind::Nginx && !m_server_lines.empty())
            throw std::runtime_error("only nginx takes lines of configuration");
        m_binary = find_binary();
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(m_scratch.path() / "tmp");
        // A port found free can be taken by someone else before the server binds it; then the
        // server ends at once, saying so, and another port is tried.
        constexpr int kAttempts = 20;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            m_port = free_port();
            spawn();
            if (wait_until_answering())
                return;
        }
        throw std::runtime_error(std::string(name()) + " found no free port in " +
                                 std::to_string(kAttempts) + " attempts");
    }

    ~StockServer() { stop(); }
    StockServer(const StockServer&) = delete;
    StockServer& operator=(const StockServer&) = delete;

    const char* name() const { return m_kind == StockServerKind::Nginx ? "nginx" : "lighttpd"; }
    // The folder served at "/".
    std::filesystem::path root() const { return m_scratch.path() / "www"; }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    // Stops the server and answers the requests for `path` (as "/name") that it answered, in
    // order. The log is read once the server has ended: a server logs a request only after its
    // answer has gone out, and lighttpd holds its log lines in memory for seconds, until it ends.
    std::vector<LoggedRequest> stop_and_read_requests(std::string_view path) {
        std::vector<LoggedRequest> out;
        for (const LoggedAnswer& answer : stop_and_read_answers(path))
            out.push_back(answer.request);
        return out;
    }

    // The same, with the bytes of body each answer sent.
    std::vector<LoggedAnswer> stop_and_read_answers(std::string_view path) {
        stop_gracefully();
        std::vector<LoggedAnswer> out;
        for (const Line& line : log_lines())
            if (line.path == path)
                out.push_back(line.answer);
        return out;
    }

private:
    struct Line {
        std::string path;
        LoggedAnswer answer;
    };

    std::filesystem::path access_log() const { return m_scratch.path() / "access.log"; }
    std::filesystem::path error_log() const { return m_scratch.path() / "error.log"; }
    std::filesystem::path output_file() const { return m_scratch.path() / "output.log"; }
    std::filesystem::path config_file() const { return m_scratch.path() / "server.conf"; }

    std::string find_binary() const {
        std::vector<std::filesystem::path> folders = {"/usr/sbin", "/usr/local/sbin"};
        if (const char* path = std::getenv("PATH")) {
            std::stringstream entries(path);
            for (std::string entry; std::getline(entries, entry, ':');)
                if (!entry.empty())
                    folders.emplace_back(entry);
        }
        for (const auto& folder : folders) {
            const std::filesystem::path candidate = folder / name();
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
        throw std::runtime_error(std::string(name()) +
                                 " is not installed (not in /usr/sbin nor on PATH): run "
                                 "scripts/install-deps as root");
    }

    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(fd);
        if (!bound)
            throw std::runtime_error("no free loopback port");
        return ntohs(address.sin_port);
    }

    std::string config() const {
        const std::string scratch = m_scratch.path().string();
        const std::string port = std::to_string(m_port);
        std::string text;
        const auto line = [&text](const std::string& words) { text += words + "\n"; };
        if (m_kind == StockServerKind::Nginx) {
            line("daemon off;");
            line("master_process off;");
            line("pid " + scratch + "/nginx.pid;");
            line("error_log " + error_log().string() + " notice;");
            line("events { worker_connections 64; }");
            line("http {");
            line("    log_format ranges '$status $uri \"$http_range\" $body_bytes_sent';");
            line("    access_log " + access_log().string() + " ranges;");
            for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
                line("    " + std::string(kind) + "_temp_path " + scratch + "/tmp/" + kind + ";");
            line("    default_type application/octet-stream;");
            line("    server {");
            line("        listen 127.0.0.1:" + port + ";");
            line("        root " + root().string() + ";");
            for (const std::string& extra : m_server_lines)
                line("        " + extra);
            line("    }");
            line("}");
        } else {
            line("server.modules = (\"mod_accesslog\")");
            line("server.bind = \"127.0.0.1\"");
            line("server.port = " + port);
            line("server.document-root = \"" + root().string() + "\"");
            line("server.errorlog = \"" + error_log().string() + "\"");
            line("server.upload-dirs = (\"" + scratch + "/tmp\")");
            line("accesslog.filename = \"" + access_log().string() + "\"");
            line("accesslog.format = \"%s %U \\\"%{Range}i\\\" %b\"");
            line("mimetype.assign = (\"\" => \"application/octet-stream\")");
        }
        return text;
    }

    void spawn() {
        {
            std::ofstream file(config_file(), std::ios::trunc);
            file << config();
        }
        std::filesystem::remove(access_log());
        std::vector<std::string> arguments = {m_binary};
        if (m_kind == StockServerKind::Nginx)
            arguments.insert(arguments.end(), {"-p", m_scratch.path().string() + "/", "-e",
                                               error_log().string(), "-c", config_file()});
        else
            arguments.insert(arguments.end(), {"-D", "-f", config_file()});
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int output =
            ::open(output_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (input < 0 || output < 0)
            throw std::runtime_error("cannot open the server's standard streams");
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec: the test process may have threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(input, 0);
            ::dup2(output, 1);
            ::dup2(output, 2);
            // The test's own descriptors (a partial file and its lock among them) stay its own.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input);
        ::close(output);
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
    }

    // True once the server answers; false when it ended because its port was taken. Throws when
    // it ended for another reason or does not answer within a minute. That the server at the
    // port is this one shows by a file of its own that it serves.
    bool wait_until_answering() {
        const std::string token = "pelmor " + m_scratch.path().string();
        {
            std::ofstream file(root() / kProbeName, std::ios::trunc);
            file << token;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                const std::string said = read_file(output_file()) + read_file(error_log());
                if (said.find("Address already in use") != std::string::npos)
                    return false;
                throw std::runtime_error(std::string(name()) + " ended at its start:\n" + said);
            }
            const std::string answer = get(std::string("/") + kProbeName);
            if (answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\n" + token))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error(std::string(name()) + " did not answer within a minute:\n" +
                                 read_file(output_file()) + read_file(error_log()));
    }

    // The whole answer to "GET path", or what came of it within a second of silence; empty when
    // no connection was made. Something else at the port may never answer; a slow start of this
    // server only takes another try.
    std::string get(const std::string& path) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        const timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request =
                "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }

    // The log's lines as "<status> <path> "<range>" <body bytes>", the servers writing "-" for
    // no header (and lighttpd for no body).
    std::vector<Line> log_lines() const {
        std::vector<Line> out;
        std::ifstream file(access_log());
        for (std::string text; std::getline(file, text);) {
            const auto first_space = text.find(' ');
            const auto open_quote = text.find(" \"", first_space + 1);
            const auto close_quote = text.rfind("\" ");
            if (first_space == std::string::npos || open_quote == std::string::npos ||
                close_quote == std::string::npos || close_quote <= open_quote)
                continue;
            Line line;
            line.answer.request.status = std::atoi(text.substr(0, first_space).c_str());
            line.path = text.substr(first_space + 1, open_quote - first_space - 1);
            line.answer.request.range = text.substr(open_quote + 2, close_quote - open_quote - 2);
            if (line.answer.request.range == "-")
                line.answer.request.range.clear();
            line.answer.body_bytes = std::strtoull(text.c_str() + close_quote + 2, nullptr, 10);
            out.push_back(std::move(line));
        }
        return out;
    }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Asks the server to end (both write out their logs then) and reaps it; kills it when it has
    // not ended within a minute.
    void stop_gracefully() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t ended = ::waitpid(m_pid, nullptr, WNOHANG);
            if (ended == m_pid || (ended < 0 && errno != EINTR)) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop();
    }

    void stop() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    // The file that tells this server from another at its port.
    static constexpr const char* kProbeName = "pelmor-server-probe";

    StockServerKind m_kind;
    ScratchDir m_scratch;
    std::vector<std::string> m_server_lines;
    std::string m_binary;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace pelmor::test_support
