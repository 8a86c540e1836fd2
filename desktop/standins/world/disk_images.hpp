#pragma once

#include "world/world.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelmor::sim {

// Creates (or replaces) a sparse backing file of `size` bytes holding only zeros.
SimResult<void> create_blank_image(const std::filesystem::path& path, std::uint64_t size);

// Lays out a card as one is sold: an MBR with one FAT32 partition (type 0x0C) from 4 MiB to the
// end, formatted by mkfs.fat with the volume label `label`. The file must already have its size.
SimResult<void> format_fat32_card(const std::filesystem::path& path, std::uint64_t size,
                                  const std::string& label);

// Lays out an internal Mac disk: a protective MBR and a GPT holding an EFI system partition and
// one APFS partition (their contents stay empty). The file must already have its size.
SimResult<void> format_internal_disk(const std::filesystem::path& path, std::uint64_t size);

} // namespace pelmor::sim
