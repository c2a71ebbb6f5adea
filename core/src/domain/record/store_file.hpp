#pragma once
// Reading a JSON store file when the core opens. A missing file gives the
// store its empty value. A file that cannot be read or does not decode also
// gives the empty value, but is first logged and renamed aside
// ("<name>.corrupt", then ".corrupt.2" ... ".corrupt.9"), so the store's
// next write cannot destroy what the user had in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/record/record.hpp"

namespace pn::record {

enum class StoreFileState : std::uint8_t { Missing, Read, SetAside };

template <class T>
struct StoreFile {
  T value;
  StoreFileState state = StoreFileState::Missing;
  std::optional<std::filesystem::path> set_aside_as;  // where an unusable file went
};

namespace detail {

struct StoreText {
  std::optional<std::string> text;
  std::optional<std::filesystem::path> set_aside_as;
};
// The file's bytes; nothing when it is missing or was unreadable (and moved aside).
StoreText read_store_text(const std::filesystem::path& path);
// Logs the decode failure and moves the file aside; where it went, if anywhere.
std::optional<std::filesystem::path> set_aside_undecodable(const std::filesystem::path& path,
                                                           const DecodeError& error);

}  // namespace detail

// The free name a corrupt copy of `path` would take next.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// Logs `why` and moves a damaged store file aside (as above); where it went,
// or nothing when it could not be moved. For the binary stores that read
// their files themselves.
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, std::string_view why);

template <class T>
StoreFile<T> load_store_file(const std::filesystem::path& path, T empty = T{}) {
  auto read = detail::read_store_text(path);
  if (!read.text) {
    StoreFile<T> out{std::move(empty)};
    if (read.set_aside_as) {
      out.state = StoreFileState::SetAside;
      out.set_aside_as = std::move(read.set_aside_as);
    }
    return out;
  }
  auto decoded = record::read<T>(*read.text);
  if (decoded) return StoreFile<T>{std::move(*decoded), StoreFileState::Read};
  StoreFile<T> out{std::move(empty), StoreFileState::SetAside};
  out.set_aside_as = detail::set_aside_undecodable(path, decoded.error());
  return out;
}

}  // namespace pn::record
