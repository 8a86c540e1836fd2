// Reads hostile versions.yaml documents made in memory (deep flow and block nesting, many aliases
// of one big mapping, a large flat document) and prints, per document, its size, how long
// read_versions_document took, the peak memory of the process so far and the first words of
// the answer. Run by hand: build/native/bench/pelmor-catalogue-bench
//
// Refusals (nesting, aliases) come within milliseconds and a few MiB. Documents read whole grow
// with their node count: a flow list of a million items, just under the catalogue's size limit,
// is the slowest and largest case.

#include "catalogue/versions_document.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace {

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

std::string deep_flow(std::size_t levels) {
    return "pelmor: " + repeat("[", levels) + repeat("]", levels) + "\n";
}

// Nesting just within the limit around many items: libyaml's scanner works per token in
// proportion to the flow nesting.
std::string flow_items(std::size_t levels, std::size_t items) {
    return "pelmor: " + repeat("[", levels) + repeat("a,", items) + repeat("]", levels) + "\n";
}

std::string deep_block(std::size_t levels) {
    std::string out = "pelmor:\n";
    for (std::size_t i = 1; i <= levels; ++i)
        out += std::string(i, ' ') + "k:\n";
    return out;
}

std::string dashes(std::size_t levels) {
    return "pelmor:\n  " + repeat("- ", levels) + "x\n";
}

// One mapping of `keys` keys, anchored, and a version map whose entries all name it.
std::string alias_fan(std::size_t keys, std::size_t references) {
    std::string out = "big: &b {url: 'https://h/a.img'";
    for (std::size_t i = 0; i < keys; ++i)
        out += ", k" + std::to_string(i) + ": v";
    out += "}\npelmor:\n";
    for (std::size_t i = 0; i < references; ++i)
        out += "  v" + std::to_string(i) + ": *b\n";
    return out;
}

std::string flat_entries(std::size_t count) {
    std::string out = "pelmor:\n";
    for (std::size_t i = 0; i < count; ++i)
        out += "  1.0." + std::to_string(i) + ": https://h/" + std::to_string(i) + ".img\n";
    return out;
}

long peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv) {
    // An argument picks the documents whose name contains it, so that each peak is its own.
    const std::string_view only = argc > 1 ? argv[1] : "";
    const struct {
        const char* name;
        std::function<std::string()> make;
    } cases[] = {
        {"flow nesting 50,000", [] { return deep_flow(50'000); }},
        {"flow nesting 1,000,000", [] { return deep_flow(1'000'000); }},
        {"flow list, 1,000,000 items", [] { return flow_items(1, 1'000'000); }},
        {"flow at the limit, 1,000,000 items",
         [] { return flow_items(pelmor::kVersionsMaxDepth - 1, 1'000'000); }},
        {"block nesting 2,000", [] { return deep_block(2'000); }},
        {"block sequences 1,000,000", [] { return dashes(1'000'000); }},
        {"aliases 1.2 MB", [] { return alias_fan(20'000, 60'000); }},
        {"aliases 6 MB", [] { return alias_fan(100'000, 300'000); }},
        {"flat 100,000 entries", [] { return flat_entries(100'000); }},
    };
    std::printf("%-36s %10s %10s %9s  %s\n", "document", "bytes", "ms", "peak MiB", "answer");
    for (const auto& c : cases) {
        if (!std::string_view(c.name).contains(only))
            continue;
        const std::string text = c.make();
        const auto start = std::chrono::steady_clock::now();
        const auto document = pelmor::read_versions_document(text);
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        std::string answer =
            document ? std::to_string(document->versions.size()) + " versions" : document.error();
        if (answer.size() > 60)
            answer = answer.substr(0, 60) + "...";
        std::printf("%-36s %10zu %10.1f %9ld  %s\n", c.name, text.size(), elapsed.count(),
                    peak_mib(), answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}
