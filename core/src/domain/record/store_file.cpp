#include "domain/record/store_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::record {
namespace fs = std::filesystem;

namespace {

constexpr int kCorruptSlots = 9;

// The decode text without string contents: a store may hold a PIN hash or a
// token, and this line reaches the journals.
std::string without_string_values(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size();) {
    if (message.substr(i).starts_with("string \"")) {
      out += "string \"…\"";
      std::size_t j = i + 8;
      while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else {
      out += message[i++];
    }
  }
  return out;
}

std::optional<fs::path> move_aside(const fs::path& path, std::string_view why) {
  const fs::path target = corrupt_copy_path(path);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) {
    log::error(log_targets::store, {{"file", path.string()}, {"error", ec.message()}},
               "{}, and moving it aside failed; the store starts empty and its next write replaces the file", why);
    return std::nullopt;
  }
  log::warn(log_targets::store, {{"file", path.string()}, {"moved_to", target.filename().string()}},
            "{}; moved it aside and started the store empty", why);
  return target;
}

}  // namespace

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path last;
  for (int n = 1; n <= kCorruptSlots; ++n) {
    fs::path candidate = path;
    candidate += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    last = candidate;
  }
  return last;  // every slot taken: the newest copy replaces the last one
}

std::optional<fs::path> set_aside_damaged(const fs::path& path, std::string_view why) { return move_aside(path, why); }

namespace detail {

StoreText read_store_text(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return {};
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else if (!fs::is_regular_file(status)) {
    problem = "not a regular file";
  } else {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      problem = errno != 0 ? std::strerror(errno) : "cannot open";
    } else {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) return StoreText{std::move(text), std::nullopt};
      problem = "read failed";
    }
  }
  StoreText out;
  out.set_aside_as = move_aside(path, "store file " + path.filename().string() + " cannot be read (" + problem + ")");
  return out;
}

std::optional<fs::path> set_aside_undecodable(const fs::path& path, const DecodeError& error) {
  DecodeError shown = error;
  shown.message = without_string_values(error.message);
  return move_aside(path, "store file " + path.filename().string() + " does not decode (" + shown.display() + ")");
}

}  // namespace detail

}  // namespace pn::record
