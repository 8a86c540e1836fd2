// The stand-in for /usr/libexec/authopen, as the program runs it:
//
//   authopen -stdoutpipe -w /dev/rdiskN
//
// It finds the disk in the simulated Mac named by PELMOR_SIM_WORLD, goes through the
// authorization the world prescribes for it (see world/authopen_settings.hpp; set with
// `pelmor-sim authopen`), then opens the backing file of the disk that the path names at that
// moment for reading and writing and sends the descriptor over its standard output, which must be
// a Unix socket, as SCM_RIGHTS ancillary data with one byte of ordinary data. Then it exits 0.
//
// The descriptor behaves like a raw disk: the backing file is opened with O_DIRECT, so reads come
// from the medium rather than the page cache, and every transfer must be whole sectors at a
// sector-aligned offset from aligned memory. Where the file system refuses O_DIRECT a plain
// descriptor is sent instead, and standard error says so.
//
// In the mode "talkative" it first writes 1 MiB to standard error, far more than a pipe holds, so
// that a caller that does not read it while waiting for the descriptor waits forever.
//
// Like the real tool it fails with a message on standard error and status 1, sending nothing,
// for any other argument form, a path that names no attached whole disk, and a write-protected
// card.

#include "world/authopen_settings.hpp"
#include "world/holds.hpp"
#include "world/world.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sim = pelmor::sim;

namespace {

constexpr std::string_view kUsage = "usage: authopen [-stdoutpipe] [-w] pathname\n";

[[noreturn]] void fail(const std::string& message) {
    std::cout.flush();
    std::cerr << "authopen: " << message << '\n';
    std::exit(1);
}

// Sends `count` copies of the descriptor in one message over standard output.
void send_descriptor(int fd, int count) {
    std::vector<int> fds(static_cast<std::size_t>(count), fd);
    const std::size_t payload = fds.size() * sizeof(int);
    std::vector<char> control(CMSG_SPACE(payload), 0);
    char data = 0;
    iovec io{&data, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(payload);
    std::memcpy(CMSG_DATA(header), fds.data(), payload);
    while (::sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR)
            fail(std::string("could not send the descriptor: ") + std::strerror(errno));
    }
}

// Opens the backing file as a raw disk would be: unbuffered where the file system allows it.
int open_backing_file(const std::filesystem::path& image, const std::string& raw_path) {
    int fd = ::open(image.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL) {
        std::cerr << "authopen: the file system holding " << image.string()
                  << " does not support O_DIRECT; the descriptor goes through the page cache\n";
        fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0)
        fail(raw_path + ": " + std::strerror(errno));
    return fd;
}

// 1 MiB of standard error in lines of 64 bytes, written past the iostream buffers.
void write_chatter() {
    const std::string line = "authopen: the stand-in says a lot before it answers ...........\n";
    std::string text;
    text.reserve(1 << 20);
    while (text.size() < (1u << 20))
        text += line;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::exit(1);
        written += static_cast<std::size_t>(n);
    }
}

// The simulated Mac as it is now; a world that cannot be read ends the tool.
sim::World current_world(const std::filesystem::path& dir) {
    auto world = sim::read_world(dir);
    if (!world)
        fail(world.error());
    return std::move(*world);
}

// The attached whole disk called `name` in `world`; without one the tool fails as the real one
// does for a path that names nothing.
sim::SimDisk named_disk(const sim::World& world, const std::string& name,
                        const std::string& raw_path) {
    const sim::SimDisk* found = world.find_disk(name);
    if (found == nullptr || !found->attached)
        fail(raw_path + ": No such file or directory");
    return *found;
}

void sleep_ms(std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "-stdoutpipe" || args[1] != "-w") {
        std::cerr << kUsage;
        return 1;
    }
    const std::string& raw_path = args[2];
    const auto name = raw_path.starts_with("/dev/") ? sim::parse_device_name(raw_path)
                                                    : std::optional<sim::DeviceName>();
    if (!name)
        fail(raw_path + ": No such file or directory");
    if (name->partition)
        fail(raw_path + ": Operation not supported (the simulated Mac opens whole disks only)");

    auto dir = sim::world_dir_from_environment();
    if (!dir)
        fail(dir.error());
    // The world is read when needed; it is not held while the dialog is open.
    sim::World world = current_world(*dir);
    sim::SimDisk disk = named_disk(world, name->disk, raw_path);
    sim::AuthopenBehaviour behaviour = sim::authopen_behaviour(world, disk.identifier);

    using Mode = sim::AuthopenBehaviour::Mode;
    // A waiting dialog is answered once the world says something else for the disk (or for all).
    // Meanwhile the run counts as held, so a test can wait until the dialog is open for certain
    // (`pelmor-sim held authopen -stdoutpipe -w /dev/rdiskN`).
    if (behaviour.mode == Mode::Wait) {
        const sim::HeldMark open_dialog(*dir, sim::run_text("authopen", args));
        while (behaviour.mode == Mode::Wait) {
            sleep_ms(20);
            world = current_world(*dir);
            behaviour = sim::authopen_behaviour(world, disk.identifier);
        }
    }
    if (behaviour.mode == Mode::Hang)
        for (;;)
            ::pause();
    if (behaviour.mode == Mode::Talkative)
        write_chatter();
    sleep_ms(behaviour.delay_ms);
    if (behaviour.mode == Mode::Deny)
        fail("authorization for " + raw_path + " was denied (the user canceled)");
    if (behaviour.mode == Mode::NoDescriptor)
        return 0;
    // Like the real tool, the path is opened once the user has answered: the disk it names then
    // may be another one than when the dialog opened.
    world = current_world(*dir);
    disk = named_disk(world, name->disk, raw_path);
    const std::filesystem::path image = world.image_path(disk);
    if (!disk.writable)
        fail(raw_path + ": Read-only file system");

    const int fd = open_backing_file(image, raw_path);
    send_descriptor(fd, behaviour.mode == Mode::TwoDescriptors ? 2 : 1);
    ::close(fd);
    if (behaviour.mode == Mode::FailAfterSending) {
        if (!behaviour.message.empty())
            std::cerr << behaviour.message << '\n';
        return 1;
    }
    return 0;
}
