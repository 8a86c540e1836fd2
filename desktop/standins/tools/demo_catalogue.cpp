// pelmor-demo-catalogue: a local version catalogue for the demo. It serves, on loopback only,
// /download/versions.yaml and a few small demo images under /images/, named by the checksum rule
// (pelmor-<version>-<first 8 bytes of the SHA-256 of the expanded image, as hex>.img[.gz|.zip])
// so that they can be flashed. Images are sent slowly enough that progress, cancel and resume can
// be watched, honour Range requests, and one version asks for Basic credentials.
//
//   pelmor-demo-catalogue --dir DIR [--port N] [--rate-kib N] [--versions-out FILE]
//       [--auth-user USER --auth-password PASSWORD] [--hold-file FILE]
//
// DIR keeps the generated images between runs (they are made on first use: a 40 MiB card image
// with an MBR and a FAT32 partition holding a few files). --port 0 (the default) takes a free
// port. --versions-out writes the catalogue, whose URLs name this server, to FILE once the server
// listens. Without --auth-user the version that needs credentials is left out. While the
// --hold-file FILE exists, an image transfer holds (sends nothing, keeps its connection) once it
// reaches the byte of the image that FILE names in decimal (0 when it names none), so that a test
// can act on a download that is certain to be still running. The server ends on
// SIGINT, SIGTERM or SIGHUP, and when the process that started it ends.

#include "world/disk_images.hpp"
#include "world/tool_run.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <openssl/evp.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace sim = pelmor::sim;

namespace {

constexpr std::uint64_t kCardSize = 40ull << 20;
constexpr std::uint64_t kPartitionOffset = 8192 * 512; // where format_fat32_card puts it
constexpr std::size_t kFillerSize = 12u << 20;
constexpr std::size_t kSendChunk = 64 * 1024;

struct DemoVersion {
    std::string name;
    std::string ending;  // ".img", ".img.gz" or ".img.zip"
    bool requires_auth;  // served only with the demo credentials
    bool detailed_entry; // written as a mapping with url (and requiresAuth) in versions.yaml
};

const std::vector<DemoVersion> kVersions = {
    {"1.3.0", ".img.gz", false, false},
    {"1.3.0-beta.2", ".img.zip", true, true},
    {"1.2.1", ".img", false, true},
};

struct Options {
    fs::path dir;
    int port = 0;
    std::uint64_t rate = 1536 * 1024; // bytes per second and connection
    std::optional<fs::path> versions_out;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<fs::path> hold_file;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "pelmor-demo-catalogue: " << problem << "\n"
              << "usage: pelmor-demo-catalogue --dir DIR [--port N] [--rate-kib N] "
                 "[--versions-out FILE] [--auth-user USER --auth-password PASSWORD] "
                 "[--hold-file FILE]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            usage(name + " needs a value");
        const std::string value = argv[++i];
        try {
            if (name == "--dir")
                options.dir = value;
            else if (name == "--port")
                options.port = std::stoi(value);
            else if (name == "--rate-kib")
                options.rate = std::stoull(value) * 1024;
            else if (name == "--versions-out")
                options.versions_out = value;
            else if (name == "--auth-user")
                options.user = value;
            else if (name == "--auth-password")
                options.password = value;
            else if (name == "--hold-file")
                options.hold_file = value;
            else
                usage("unknown option " + name);
        } catch (const std::exception&) {
            usage("invalid value for " + name + ": " + value);
        }
    }
    if (options.dir.empty())
        usage("--dir is required");
    if (options.user.has_value() != options.password.has_value())
        usage("--auth-user and --auth-password go together");
    if (options.rate == 0)
        usage("--rate-kib must be above 0");
    return options;
}

// Whether a transfer at `position` of its image is to hold now: the hold file exists and names a
// byte at or before it.
bool held(const std::optional<fs::path>& hold_file, std::uint64_t position) {
    if (!hold_file)
        return false;
    std::ifstream in(*hold_file);
    if (!in)
        return false;
    std::uint64_t at = 0;
    if (!(in >> at))
        at = 0;
    return position >= at;
}

void check(const sim::SimResult<void>& result) {
    if (!result) {
        std::cerr << "pelmor-demo-catalogue: " << result.error() << "\n";
        std::exit(1);
    }
}

void check(const sim::SimResult<std::string>& result) {
    if (!result) {
        std::cerr << "pelmor-demo-catalogue: " << result.error() << "\n";
        std::exit(1);
    }
}

std::string sha256_prefix_hex(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
           file.gcount() > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(file.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        std::cerr << "pelmor-demo-catalogue: cannot write " << path << "\n";
        std::exit(1);
    }
}

// Copies a file into the root folder of the card image's FAT partition.
void copy_into_card(const fs::path& card, const fs::path& file, const std::string& name) {
    check(sim::run_tool_checked({"mcopy", "-o", "-i",
                                 card.string() + "@@" + std::to_string(kPartitionOffset),
                                 file.string(), "::/" + name}));
}

// The file of a version's image in DIR, if it was made before.
std::optional<fs::path> existing_image(const fs::path& dir, const DemoVersion& version) {
    const std::string prefix = "pelmor-" + version.name + "-";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 16 + version.ending.size() && name.starts_with(prefix) &&
            name.ends_with(version.ending))
            return entry.path();
    }
    return std::nullopt;
}

// Makes a version's demo image: a card with a FAT32 partition holding a note and a block of
// pseudo-random data (so that the compressed forms stay large enough to watch them download),
// named by its checksum and packed as the version's ending asks.
fs::path make_image(const fs::path& dir, const DemoVersion& version) {
    const fs::path work = dir / ("work-" + version.name);
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path card = work / "card.img";
    check(sim::create_blank_image(card, kCardSize));
    check(sim::format_fat32_card(card, kCardSize, "PELMOR"));

    write_file(work / "README.TXT",
               "Pelmor demo image " + version.name + "\r\nServed by pelmor-demo-catalogue.\r\n");
    std::string filler(kFillerSize, '\0');
    std::mt19937_64 random(std::hash<std::string>{}(version.name));
    for (std::size_t i = 0; i + 8 <= filler.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(filler.data() + i, &value, 8);
    }
    write_file(work / "SYSTEM.BIN", filler);
    copy_into_card(card, work / "README.TXT", "README.TXT");
    copy_into_card(card, work / "SYSTEM.BIN", "SYSTEM.BIN");

    const std::string stem = "pelmor-" + version.name + "-" + sha256_prefix_hex(card);
    const fs::path image = dir / (stem + version.ending);
    const fs::path plain = work / (stem + ".img");
    fs::rename(card, plain);
    if (version.ending == ".img.gz") {
        check(sim::run_tool_checked({"gzip", "-n", "-f", plain.string()}));
        fs::rename(work / (stem + ".img.gz"), image);
    } else if (version.ending == ".img.zip") {
        check(sim::run_tool_checked(
            {"zip", "-j", "-q", "-X", (work / (stem + ".img.zip")).string(), plain.string()}));
        fs::rename(work / (stem + ".img.zip"), image);
    } else {
        fs::rename(plain, image);
    }
    fs::remove_all(work);
    return image;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// One byte range of a Range header ("bytes=first-", "bytes=first-last" or "bytes=-suffix").
// Nothing for no header, several ranges or one that cannot be read: those get the whole image.
struct ByteRange {
    bool satisfiable = true;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::optional<ByteRange> single_range(const std::string& header, std::uint64_t size) {
    if (!header.starts_with("bytes=") || header.find(',') != std::string::npos)
        return std::nullopt;
    const std::string range_text = header.substr(6);
    const std::size_t dash = range_text.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
            text.size() > 19)
            return std::nullopt;
        return std::stoull(text);
    };
    const std::string start_text = range_text.substr(0, dash);
    const std::string end_text = range_text.substr(dash + 1);
    ByteRange range;
    if (start_text.empty()) {
        auto suffix = number(end_text);
        if (!suffix)
            return std::nullopt;
        if (*suffix == 0 || size == 0)
            return ByteRange{false, 0, 0};
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
        return range;
    }
    auto first = number(start_text);
    if (!first)
        return std::nullopt;
    std::optional<std::uint64_t> last;
    if (!end_text.empty()) {
        last = number(end_text);
        if (!last || *last < *first)
            return std::nullopt;
    }
    if (*first >= size)
        return ByteRange{false, 0, 0};
    range.first = *first;
    range.last = std::min(last.value_or(size - 1), size - 1);
    return range;
}

struct ServedImage {
    const DemoVersion* version;
    fs::path path;
    std::uint64_t size;
};

std::string versions_yaml(const std::vector<ServedImage>& images, int port) {
    std::string yaml = "# The demo catalogue of pelmor-demo-catalogue on port " +
                       std::to_string(port) + ".\npelmor:\n";
    for (const auto& image : images) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/images/" +
                                image.path.filename().string();
        yaml += "  \"" + image.version->name + "\":";
        if (!image.version->detailed_entry) {
            yaml += " " + url + "\n";
            continue;
        }
        yaml += "\n    url: " + url + "\n";
        if (image.version->requires_auth)
            yaml += "    requiresAuth: true\n";
    }
    return yaml;
}

std::atomic<bool> stopping{false};

} // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // End with the process that started us (./run), even when it is killed.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 0;
    // Every thread keeps these signals blocked; one thread takes them and stops the server.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::error_code error;
    fs::create_directories(options.dir, error);
    std::vector<ServedImage> images;
    for (const auto& version : kVersions) {
        if (version.requires_auth && !options.user)
            continue;
        fs::path path = existing_image(options.dir, version).value_or(fs::path());
        if (path.empty())
            path = make_image(options.dir, version);
        images.push_back({&version, path, fs::file_size(path)});
    }

    httplib::Server server;
    const std::string expected_authorization =
        options.user ? "Basic " + base64(*options.user + ":" + *options.password) : std::string();
    std::string catalogue;

    server.Get("/download/versions.yaml", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(catalogue, "application/yaml");
    });
    server.Get(R"(/images/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        const ServedImage* found = nullptr;
        for (const auto& image : images) {
            if (image.path.filename() == req.matches[1].str())
                found = &image;
        }
        if (found == nullptr) {
            res.status = 404;
            res.set_content("no such image\n", "text/plain");
            return;
        }
        if (found->version->requires_auth &&
            req.get_header_value("Authorization") != expected_authorization) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"Pelmor demo catalogue\"");
            res.set_content("credentials required\n", "text/plain");
            return;
        }
        // Ranges are answered here rather than by the HTTP library, so that a range that starts
        // at or after the end gets 416 as it should.
        const std::uint64_t size = found->size;
        std::uint64_t first = 0;
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (auto range = single_range(req.get_header_value("Range"), size)) {
            if (!range->satisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            first = range->first;
            last = range->last;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" + std::to_string(size));
        }
        const_cast<httplib::Request&>(req).ranges.clear();
        const fs::path path = found->path;
        const std::uint64_t rate = options.rate;
        const auto hold_file = options.hold_file;
        res.set_content_provider(
            size == 0 ? 0 : last + 1 - first, "application/octet-stream",
            [path, rate, first, hold_file](std::size_t offset, std::size_t length,
                                           httplib::DataSink& sink) {
                if (stopping.load())
                    return false;
                if (held(hold_file, first + offset)) {
                    // Asked again for the same bytes; a client that went away ends the transfer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.is_writable();
                }
                std::ifstream file(path, std::ios::binary);
                file.seekg(static_cast<std::streamoff>(first + offset));
                std::vector<char> chunk(std::min(length, kSendChunk));
                file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                if (file.gcount() <= 0)
                    return false;
                const auto begin = std::chrono::steady_clock::now();
                if (!sink.write(chunk.data(), static_cast<std::size_t>(file.gcount())))
                    return false;
                // Hold the connection's rate: one chunk per chunk-size / rate seconds.
                std::this_thread::sleep_until(
                    begin + std::chrono::microseconds(chunk.size() * 1'000'000 / rate));
                return true;
            });
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const std::string range = req.get_header_value("Range");
        std::printf("%s %s%s%s -> %d\n", req.method.c_str(), req.path.c_str(),
                    range.empty() ? "" : " Range: ", range.c_str(), res.status);
        std::fflush(stdout);
    });

    const int port = options.port == 0
                         ? server.bind_to_any_port("127.0.0.1")
                         : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::cerr << "pelmor-demo-catalogue: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    catalogue = versions_yaml(images, port);
    if (options.versions_out) {
        const fs::path temporary = options.versions_out->string() + ".tmp";
        write_file(temporary, catalogue);
        fs::rename(temporary, *options.versions_out);
    }
    std::printf("serving http://127.0.0.1:%d/download/versions.yaml\n", port);
    std::fflush(stdout);

    std::thread signal_thread([&] {
        int received = 0;
        sigwait(&signals, &received);
        stopping.store(true);
        server.stop();
    });
    const bool listened = server.listen_after_bind();
    if (!stopping.load())
        ::kill(::getpid(), SIGTERM); // wakes the signal thread
    signal_thread.join();
    return listened || stopping.load() ? 0 : 1;
}
