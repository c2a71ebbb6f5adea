#pragma once
// The placeholder file system: a read-only tree mounted at the sync root
// folder, one folder per mount id holding that mount's items at their
// announced sizes (mode 0400, this user only). Opens, reads, interrupted
// reads and closes of its files go to PlaceholderReads; the tree itself is
// kept here. Mounting detaches a stale mount left by a killed process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/clipboard/placeholder_reads.hpp"

namespace pn::desktop::clipboard {

class PlaceholderFs {
 public:
  virtual ~PlaceholderFs() = default;
  virtual const std::filesystem::path& path() const = 0;
  // An existing folder is kept.
  virtual void add_folder(std::string_view name) = 0;
  // False when the folder is missing or the name is taken.
  virtual bool add_file(std::string_view folder, std::string_view name, std::string_view identity,
                        std::uint64_t size) = 0;
  virtual std::vector<std::string> folders() = 0;
  virtual bool remove_folder(std::string_view name) = 0;
  // Drops the kernel's cached pages of the file with this identity.
  virtual void drop_cached_pages(std::string_view identity) = 0;
  // Takes the tree off its folder at once, leaving the session to the
  // process's end (its loop threads may still be answering).
  virtual void detach() = 0;
};

// Mounts the tree at `path` (created 0700 when missing); the error says why
// it could not. Unmounted when the result is destroyed.
std::expected<std::unique_ptr<PlaceholderFs>, std::string> mount_placeholder_fs(
    const std::filesystem::path& path, std::shared_ptr<PlaceholderReads> reads);

}  // namespace pn::desktop::clipboard
