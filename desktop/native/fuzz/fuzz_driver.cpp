// A small stand-alone driver for the fuzz targets, used where libFuzzer is not available (g++):
// it runs every seed file given on the command line, then a fixed number of random mutations of
// them, with a fixed seed so that a failure can be repeated. Built with -fsanitize so that memory
// faults end the run.
//
//   fuzz_<target> [-runs=N] [-seed=S] SEED_FILE_OR_DIR...

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void mutate(std::vector<std::uint8_t>& input, std::mt19937_64& random) {
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        const auto choice = random() % 5;
        if (input.empty() || choice == 0) {
            input.insert(input.begin() + (input.empty() ? 0 : random() % (input.size() + 1)),
                         static_cast<std::uint8_t>(random()));
        } else if (choice == 1) {
            input[random() % input.size()] = static_cast<std::uint8_t>(random());
        } else if (choice == 2) {
            input[random() % input.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        } else if (choice == 3) {
            input.erase(input.begin() + random() % input.size());
        } else {
            input.resize(random() % (input.size() + 1));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    std::uint64_t seed = 1;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("-runs=")) {
            runs = std::strtol(argument.c_str() + 6, nullptr, 10);
        } else if (argument.starts_with("-seed=")) {
            seed = std::strtoull(argument.c_str() + 6, nullptr, 10);
        } else if (std::filesystem::is_directory(argument)) {
            for (const auto& entry : std::filesystem::directory_iterator(argument))
                seeds.push_back(read_file(entry.path()));
        } else {
            seeds.push_back(read_file(argument));
        }
    }
    if (seeds.empty())
        seeds.emplace_back();
    for (const auto& input : seeds)
        LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937_64 random(seed);
    for (long run = 0; run < runs; ++run) {
        auto input = seeds[random() % seeds.size()];
        mutate(input, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld runs on %zu seeds: no fault\n", runs, seeds.size());
    return 0;
}
