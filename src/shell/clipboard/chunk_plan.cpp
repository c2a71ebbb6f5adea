/*
 * Plans aligned transfers covering a requested byte range, and picks stale mount folders by
 * comparing their names as decimal numbers.
 */
#include "shell/clipboard/chunk_plan.hpp"

#include <algorithm>
#include <string>

namespace pn::desktop::clipboard {

namespace {

// 2^128 - 1, the largest mount id a folder name may carry.
constexpr std::string_view kMaxU128 = "340282366920938463463374607431768211455";

// The decimal digits without leading zeros, or nothing when the text is not
// a 128-bit unsigned number.
std::optional<std::string_view> mount_number(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto first = name.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : name.substr(first);
  if (digits.size() > kMaxU128.size() || (digits.size() == kMaxU128.size() && digits > kMaxU128))
    return std::nullopt;
  return digits;
}

}  // namespace

std::vector<Chunk> plan_chunks(std::uint64_t file_size, std::uint64_t offset, std::uint64_t length) {
  std::vector<Chunk> chunks;
  // A sum that wraps is held at the maximum, then cut to the file size; an offset at or past the
  // end gives no chunks.
  const std::uint64_t sum = offset + length < offset ? UINT64_MAX : offset + length;
  const std::uint64_t end = std::min(file_size, sum);
  for (std::uint64_t pos = offset; pos < end;) {
    std::uint64_t n = std::min(end - pos, kChunkBytes);
    if (pos + n < file_size) {
      // Rounding up may read past the request: 5000 bytes from 0 of a 10000-byte file give one
      // chunk of 8192, while 9000 bytes round to 12288 and stop at 10000.
      const std::uint64_t rounded = (n + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
      n = std::min(file_size - pos, rounded);
    } else {
      n = file_size - pos;
    }
    chunks.push_back({pos, n});
    pos += n;
  }
  return chunks;
}

bool sweep_removes(std::string_view name, std::optional<std::string_view> keep) {
  if (keep && name == *keep) return false;
  const auto folder = mount_number(name);
  if (!folder || !keep) return true;
  const auto kept = mount_number(*keep);
  if (!kept) return true;
  // Without leading zeros a shorter number is smaller, so "9" sorts before "10"; equal lengths
  // compare as text.
  if (folder->size() != kept->size()) return folder->size() < kept->size();
  return *folder < *kept;
}

}  // namespace pn::desktop::clipboard
