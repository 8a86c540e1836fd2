// Writes a card-like image of the given size into a folder: runs of random bytes between runs of
// zeros, the same bytes every time. The file is named pelmor-bench-<16 hex digits>.img after the
// SHA-256 of its contents, so checksum validation accepts it; its path is printed.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER SIZE_MIB\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
    const std::filesystem::path scratch = folder / "pelmor-bench.img.tmp";

    std::FILE* file = std::fopen(scratch.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", scratch.c_str(), std::strerror(errno));
        return 1;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);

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
        EVP_DigestUpdate(context, block.data(), count);
        if (std::fwrite(block.data(), 1, count, file) != count) {
            std::fprintf(stderr, "%s: %s\n", scratch.c_str(), std::strerror(errno));
            return 1;
        }
        written += count;
        run_left -= count;
    }
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "%s: %s\n", scratch.c_str(), std::strerror(errno));
        return 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);

    char hex[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const std::filesystem::path image = folder / ("pelmor-bench-" + std::string(hex) + ".img");
    std::filesystem::rename(scratch, image);
    std::printf("%s\n", image.c_str());
    return 0;
}
