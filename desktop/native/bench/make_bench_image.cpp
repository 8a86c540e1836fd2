// Writes benchmark images into a folder and prints the path of the one it made. Each is named by
// the checksum rule after the SHA-256 of its expanded contents, so checksum validation accepts it.
//
//   pelmor-make-bench-image FOLDER SIZE_MIB
//       a card-like image of that size (runs of random bytes between runs of zeros, the same
//       bytes every time): pelmor-bench-<16 hex digits>.img
//   pelmor-make-bench-image --empty-members FOLDER
//       a gzip of one member holding a 3 MiB card-like image, followed by 15 million valid empty
//       members (300 MB that yield nothing): pelmor-hostile-members-<hash>.img.gz
//   pelmor-make-bench-image --long-names FOLDER
//       a zip of a stored 3 MiB card-like image and 2,000 directory records of empty entries
//       whose names are 65,000 code-page-437 bytes each (127 MiB of directory):
//       pelmor-hostile-names-<hash>.img.zip
//   pelmor-make-bench-image --many-records FOLDER
//       a zip64 archive of a stored 3 MiB card-like image and 2,000,000 directory records of
//       empty entries named e.img (102 MB of directory): pelmor-hostile-records-<hash>.img.zip

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace {

// xoshiro256**: fast, deterministic, and good enough that gzip cannot shrink its output.
class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : m_state) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
        const std::uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = rotl(m_state[3], 45);
        return result;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t m_state[4];
};

// Hands a card-like image of `size` bytes to `out` piece by piece: runs of random bytes between
// runs of zeros, the same bytes for the same size every time.
template <class Out>
bool card_like_image(std::uint64_t size, Out&& out) {
    Random random(20240601);
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::uint64_t> block(kBlock / 8);
    std::uint64_t written = 0;
    bool zeros = false;
    std::uint64_t run_left = 0;
    while (written < size) {
        if (run_left == 0) {
            // Alternate: random runs of 64 KiB to 8 MiB, zero runs of 64 KiB to 6 MiB.
            zeros = !zeros;
            const std::uint64_t limit = zeros ? 96 : 128;
            run_left = (1 + random.next() % limit) << 16;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>({kBlock, size - written, run_left}));
        const std::size_t words = (count + 7) / 8;
        if (zeros)
            std::fill_n(block.begin(), words, 0);
        else
            for (std::size_t i = 0; i < words; ++i)
                block[i] = random.next();
        if (!out(reinterpret_cast<const std::uint8_t*>(block.data()), count))
            return false;
        written += count;
        run_left -= count;
    }
    return true;
}

std::vector<std::uint8_t> card_like_bytes(std::uint64_t size) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    card_like_image(size, [&](const std::uint8_t* data, std::size_t count) {
        bytes.insert(bytes.end(), data, data + count);
        return true;
    });
    return bytes;
}

// The first 8 bytes of a finished SHA-256 as 16 lower-case hexadecimal digits.
std::string hash_prefix(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    char hex[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string hash_prefix(const std::vector<std::uint8_t>& bytes) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, bytes.data(), bytes.size());
    std::string hex = hash_prefix(context);
    EVP_MD_CTX_free(context);
    return hex;
}

int fail(const std::filesystem::path& path) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
}

// Writes to a scratch name and renames it to its final name once complete.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path scratch)
        : m_scratch(std::move(scratch)), m_file(std::fopen(m_scratch.c_str(), "wb")) {}
    ~OutputFile() {
        if (m_file)
            std::fclose(m_file);
    }
    bool open() const { return m_file != nullptr; }
    bool write(const void* data, std::size_t count) {
        return std::fwrite(data, 1, count, m_file) == count;
    }
    bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
    // Closes the file and gives it its name.
    int finish(const std::filesystem::path& name) {
        const int closed = std::fclose(m_file);
        m_file = nullptr;
        if (closed != 0)
            return fail(m_scratch);
        std::filesystem::rename(m_scratch, name);
        std::printf("%s\n", name.c_str());
        return 0;
    }
    const std::filesystem::path& scratch() const { return m_scratch; }

private:
    std::filesystem::path m_scratch;
    std::FILE* m_file;
};

void put16(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The fields that a local header and a central record share, for a stored entry of `size`
// bytes: flags, method, time and date, CRC-32, both sizes, name and extra-field lengths.
void stored_entry_fields(std::string& out, std::string_view name, std::uint32_t crc_value,
                         std::uint64_t size) {
    put16(out, 0);
    put16(out, 0); // stored
    put32(out, 0);
    put32(out, crc_value);
    put32(out, size);
    put32(out, size);
    put16(out, name.size());
    put16(out, 0);
}

// The local header of a stored entry of `size` bytes.
std::string stored_local_header(std::string_view name, std::uint32_t crc_value,
                                std::uint64_t size) {
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    stored_entry_fields(out, name, crc_value, size);
    out += name;
    return out;
}

// The central record of a stored entry of `size` bytes whose local header is at `offset`.
std::string stored_central_record(std::string_view name, std::uint32_t crc_value,
                                  std::uint64_t size, std::uint64_t offset) {
    std::string out;
    put32(out, 0x02014b50);
    put16(out, 20);
    put16(out, 20);
    stored_entry_fields(out, name, crc_value, size);
    put16(out, 0); // comment length
    put16(out, 0); // disk
    put16(out, 0); // internal attributes
    put32(out, 0); // external attributes
    put32(out, offset);
    out += name;
    return out;
}

constexpr std::uint64_t kHostileImageSize = 3 << 20;
// A hostile archive being written: the stored 3 MiB card-like image as "card.img", the local
// header of an empty entry that the many records share, then the central directory, whose first
// record is the image's (it wins by its size).
class HostileZip {
public:
    explicit HostileZip(std::filesystem::path scratch)
        : m_image(card_like_bytes(kHostileImageSize)),
          m_crc(static_cast<std::uint32_t>(
              crc32(0, m_image.data(), static_cast<uInt>(m_image.size())))),
          m_file(std::move(scratch)) {}

    // Writes everything in front of the records; false on a failure.
    bool start() {
        const std::string image_header = stored_local_header("card.img", m_crc, m_image.size());
        const std::string empty_header = stored_local_header("e.img", 0, 0);
        m_empty_offset = image_header.size() + m_image.size();
        m_directory_offset = m_empty_offset + empty_header.size();
        return m_file.open() && m_file.write(image_header) &&
               m_file.write(m_image.data(), m_image.size()) && m_file.write(empty_header) &&
               add_records(stored_central_record("card.img", m_crc, m_image.size(), 0));
    }
    // The central record of an empty entry named `name`.
    std::string empty_record(std::string_view name) const {
        return stored_central_record(name, 0, 0, m_empty_offset);
    }
    bool add_records(std::string_view records) {
        m_directory_size += records.size();
        return m_file.write(records);
    }
    // Writes `end` (the end records) and gives the archive its name after the image's hash.
    int finish(std::string_view end, std::string_view name_prefix) {
        if (!m_file.write(end))
            return fail(m_file.scratch());
        return m_file.finish(m_file.scratch().parent_path() /
                             (std::string(name_prefix) + hash_prefix(m_image) + ".img.zip"));
    }
    int fail_now() const { return fail(m_file.scratch()); }

    std::uint64_t directory_offset() const { return m_directory_offset; }
    std::uint64_t directory_size() const { return m_directory_size; }

private:
    std::vector<std::uint8_t> m_image;
    std::uint32_t m_crc;
    OutputFile m_file;
    std::uint64_t m_empty_offset = 0;
    std::uint64_t m_directory_offset = 0;
    std::uint64_t m_directory_size = 0;
};

int make_card_like(const std::filesystem::path& folder, std::uint64_t size) {
    OutputFile file(folder / "pelmor-bench.img.tmp");
    if (!file.open())
        return fail(file.scratch());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    const bool written = card_like_image(size, [&](const std::uint8_t* data, std::size_t count) {
        EVP_DigestUpdate(context, data, count);
        return file.write(data, count);
    });
    const std::string hex = hash_prefix(context);
    EVP_MD_CTX_free(context);
    if (!written)
        return fail(file.scratch());
    return file.finish(folder / ("pelmor-bench-" + hex + ".img"));
}

int make_empty_members(const std::filesystem::path& folder) {
    constexpr std::uint64_t kEmptyMembers = 15'000'000;
    const std::vector<std::uint8_t> image = card_like_bytes(kHostileImageSize);

    // The image as one gzip member.
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 1;
    std::vector<std::uint8_t> member(deflateBound(&stream, image.size()) + 64);
    stream.next_in = const_cast<Bytef*>(image.data());
    stream.avail_in = static_cast<uInt>(image.size());
    stream.next_out = member.data();
    stream.avail_out = static_cast<uInt>(member.size());
    const int status = deflate(&stream, Z_FINISH);
    member.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return 1;

    // An empty member: the header, an empty last deflate block, a trailer of zeros.
    const std::string empty("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00"
                            "\x00\x00\x00\x00\x00\x00\x00\x00",
                            20);
    std::string many;
    constexpr std::uint64_t kPerWrite = 50'000;
    for (std::uint64_t i = 0; i < kPerWrite; ++i)
        many += empty;

    OutputFile file(folder / "pelmor-hostile-members.img.gz.tmp");
    if (!file.open() || !file.write(member.data(), member.size()))
        return fail(file.scratch());
    for (std::uint64_t done = 0; done < kEmptyMembers; done += kPerWrite) {
        if (!file.write(many))
            return fail(file.scratch());
    }
    return file.finish(folder / ("pelmor-hostile-members-" + hash_prefix(image) + ".img.gz"));
}

int make_long_names(const std::filesystem::path& folder) {
    constexpr int kRecords = 2'000;
    constexpr std::size_t kNameLength = 65'000;
    // Every long-named record is an empty image entry: each is a candidate whose name must be
    // decoded and compared.
    HostileZip zip(folder / "pelmor-hostile-names.img.zip.tmp");
    if (!zip.start())
        return zip.fail_now();
    for (int i = 0; i < kRecords; ++i) {
        std::string name(kNameLength - 4, static_cast<char>(0x80 + (i % 0x80)));
        name += ".img";
        if (!zip.add_records(zip.empty_record(name)))
            return zip.fail_now();
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, kRecords + 1);
    put16(end, kRecords + 1);
    put32(end, zip.directory_size());
    put32(end, zip.directory_offset());
    put16(end, 0);
    return zip.finish(end, "pelmor-hostile-names-");
}

int make_many_records(const std::filesystem::path& folder) {
    constexpr std::uint64_t kRecords = 2'000'000;
    // Every tiny record is an empty entry, which must be read and opened.
    HostileZip zip(folder / "pelmor-hostile-records.img.zip.tmp");
    if (!zip.start())
        return zip.fail_now();
    constexpr std::uint64_t kPerWrite = 20'000;
    const std::string tiny = zip.empty_record("e.img");
    std::string many;
    for (std::uint64_t i = 0; i < kPerWrite; ++i)
        many += tiny;
    for (std::uint64_t done = 0; done < kRecords; done += kPerWrite) {
        if (!zip.add_records(many))
            return zip.fail_now();
    }

    // More entries than the classic end record counts: a zip64 end record and its locator.
    const std::uint64_t entries = kRecords + 1;
    const std::uint64_t zip64_offset = zip.directory_offset() + zip.directory_size();
    std::string end;
    put32(end, 0x06064b50);
    put64(end, 44); // the record's size behind this field
    put16(end, 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, entries);
    put64(end, entries);
    put64(end, zip.directory_size());
    put64(end, zip.directory_offset());
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, zip64_offset);
    put32(end, 1);
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, 0xFFFF);
    put16(end, 0xFFFF);
    put32(end, zip.directory_size());
    put32(end, zip.directory_offset());
    put16(end, 0);
    return zip.finish(end, "pelmor-hostile-records-");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--empty-members")
        return make_empty_members(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--long-names")
        return make_long_names(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--many-records")
        return make_many_records(argv[2]);
    if (argc != 3 || std::string_view(argv[1]).starts_with("--")) {
        std::fprintf(stderr,
                     "usage: %s FOLDER SIZE_MIB | --empty-members FOLDER | --long-names FOLDER | "
                     "--many-records FOLDER\n",
                     argv[0]);
        return 2;
    }
    return make_card_like(argv[1], std::strtoull(argv[2], nullptr, 10) << 20);
}
