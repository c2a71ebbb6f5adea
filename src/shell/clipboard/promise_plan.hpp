#pragma once
// The promise plan: the top-level files and folders a paste will create from
// a clip's announced relative paths, with unsafe paths and case-insensitive
// collisions left out, and the writer that fills them into a folder through a
// read function. Knows nothing about where the bytes come from.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop::clipboard::promise_plan {

struct AnnouncedFile {
  std::string path;  // relative, components separated by "/"
  std::uint64_t size = 0;
};

struct PromisedFile {
  std::string announced_path;
  std::string inner_path;  // components after the first, joined by "/"; empty at the top level
  std::uint64_t size = 0;

  friend bool operator==(const PromisedFile&, const PromisedFile&) = default;
};

struct PromisedItem {
  std::string name;  // the first component, as first announced
  std::vector<PromisedFile> files;
  bool folder = false;

  friend bool operator==(const PromisedItem&, const PromisedItem&) = default;
};

using PromisePlan = std::vector<PromisedItem>;

// Fills the start of `buf` with bytes of the announced file at `offset` and
// answers how many it supplied (0: the source has no more), or an error text.
using ReadFn = std::function<std::expected<std::size_t, std::string>(
    std::string_view announced_path, std::uint64_t offset, std::span<std::uint8_t> buf)>;

// A created entry, relative to the destination folder, for clean-up.
struct CreatedEntry {
  std::filesystem::path relative;
  bool folder = false;
};
using CreatedRecord = std::vector<CreatedEntry>;

// Never fails: refused paths and collisions are logged and left out.
PromisePlan build_promise_plan(std::span<const AnnouncedFile> files);

// Writes the plan into `dest` item by item. A failing item's created entries
// are removed again (newest first); earlier items stay.
std::expected<void, std::string> write_promise_plan(const std::filesystem::path& dest, const PromisePlan& plan,
                                                    const ReadFn& read);

// Splits at "/" and lower-cases each component (full Unicode lower-casing).
std::vector<std::string> lowercase_components(std::string_view path);

}  // namespace pn::desktop::clipboard::promise_plan
