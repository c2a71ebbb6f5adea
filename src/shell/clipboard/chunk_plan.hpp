#pragma once
// How a placeholder read is cut into transfers, and which mount folders a
// sweep removes. Pure.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pn::desktop::clipboard {

inline constexpr std::uint64_t kChunkBytes = 1'048'576;
inline constexpr std::uint64_t kChunkAlign = 4096;

struct Chunk {
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Chunks of at most 1 MiB from `offset` over `length` bytes of a file of
// `file_size`, each a multiple of 4096 bytes except the one that ends the
// file; a rounded chunk that would pass the end runs to the end instead.
std::vector<Chunk> plan_chunks(std::uint64_t file_size, std::uint64_t offset, std::uint64_t length);

// Whether a sweep that keeps `keep` removes the folder `name`: folders of
// older mounts and folders whose name is no mount id go, the kept one and
// newer ones stay; with nothing to keep, every folder goes.
bool sweep_removes(std::string_view name, std::optional<std::string_view> keep);

}  // namespace pn::desktop::clipboard
