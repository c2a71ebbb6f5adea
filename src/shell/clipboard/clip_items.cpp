/*
 * Turns a clip's announced file list into named placeholders in a mount folder and looks items up
 * again by identity. `paste_mount` gets the list from the source, gives each file a creatable,
 * unique name and stores the result in the one process-wide slot, which `find_clip_item` reads
 * later. Announcing the files the slot already holds reuses its items. In `paste_mount` the slot's
 * lock covers only this bookkeeping; folder and placeholders are created after it is released.
 */
#include "shell/clipboard/clip_items.hpp"

#include <sys/stat.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/clipboard/utf16.hpp"

namespace pn::desktop::clipboard {

namespace {

// Zero means not seeded yet; `next_mount_id` sets the start.
std::atomic<std::uint64_t> g_mount_counter{0};

// Case does not matter: "COM1" and "lpt9" are reserved, "com0" and "com10" are not.
bool reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  std::string lower(stem);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (std::find(kPlain.begin(), kPlain.end(), lower) != kPlain.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// Full Unicode lower case, for comparing names as a case-blind file system
// would.
std::string lower_case(std::string_view name) {
  const std::u16string wide = utf8_to_utf16(name);
  // Lower-casing can lengthen a text, hence the spare room; the empty locale below keeps the
  // result independent of the user's language.
  std::u16string out(wide.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), wide.data(),
                                 static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(name);
  out.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8(out);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t next_mount_id() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::uint64_t expected = 0;
  // The swap succeeds only while the counter is zero, so later calls count on from the first clock
  // value: 1700000000000, then 1700000000001. Starting at the clock lets ids of a later run sort
  // above earlier ones, provided the clock has moved past them, and `sweep_removes` takes the
  // smaller number as the older mount.
  g_mount_counter.compare_exchange_strong(expected, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  return g_mount_counter.fetch_add(1);
}

}  // namespace

pn::Mutex<std::optional<PasteMount>>& paste_mount_slot() {
  static pn::Mutex<std::optional<PasteMount>> slot("paste mount clips lock");
  return slot;
}

bool is_creatable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned bytes keep the parts of a multi-byte UTF-8 character above 31; as signed chars they
  // would be negative and refused.
  for (unsigned char c : name)
    if (c <= 31 || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' ||
        c == '*')
      return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // The stem ends at the first dot, so "con.tar.gz" is refused as well.
  if (reserved_device_name(name.substr(0, name.find('.')))) return false;
  return utf16_length(name) <= kMaxNameUnits;
}

std::optional<std::string> unique_name(std::string_view name, std::vector<std::string>& used) {
  if (!is_creatable_name(name)) {
    pn::log::warn(log_targets::desktop_lib_clipboard_clip_items, "paste mount: refusing announced name {}",
                  pn::record::debug_quote(name));
    return std::nullopt;
  }
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: a second ".env" becomes ".env (2)", while "a.txt" after
  // "A.txt" becomes "a (2).txt".
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string_view extension = split ? name.substr(dot) : std::string_view{};
  for (int n = 1; n <= kMaxNameCandidates; ++n) {
    const std::string candidate =
        n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
    const std::string lower = lower_case(candidate);
    // The suffix can push a long name past the limit, so each candidate is checked again.
    if (std::find(used.begin(), used.end(), lower) != used.end() || !is_creatable_name(candidate)) continue;
    used.push_back(lower);
    return candidate;
  }
  pn::log::warn(log_targets::desktop_lib_clipboard_clip_items, "paste mount: {} has no free name",
                pn::record::debug_quote(name));
  return std::nullopt;
}

// "1700000000000-3" gives "1700000000000"; both sides of the last dash must be digits.
std::optional<std::string> parse_mount_id(std::string_view identity) {
  const auto dash = identity.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto before = identity.substr(0, dash), after = identity.substr(dash + 1);
  if (!all_digits(before) || !all_digits(after)) return std::nullopt;
  return std::string(before);
}

// The control characters keep path, size and next file apart. Order counts, so the same files in
// another order give another signature.
std::string announced_signature(std::span<const promise_plan::AnnouncedFile> files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out.push_back('\x01');
    out += files[i].path;
    out.push_back('\0');
    out += std::to_string(files[i].size);
  }
  return out;
}

std::optional<MountedClip> paste_mount(PlaceholderRoot& root, std::weak_ptr<ClipSource> core,
                                       std::string_view clip_id) {
  const auto folder = root.sync_root_path();
  if (!folder) return std::nullopt;
  const auto source = core.lock();
  if (!source) return std::nullopt;
  const auto files = source->file_list(clip_id);
  if (!files) return std::nullopt;
  for (const auto& f : *files) {
    if (f.path.find('/') != std::string::npos) {
      pn::log::debug(log_targets::desktop_lib_clipboard_clip_items,
                     "clip {} contains a folder; the flat sync root cannot serve it", clip_id);
      return std::nullopt;
    }
  }

  std::vector<ClipItem> items;
  {
    auto slot = paste_mount_slot().lock();
    std::string signature = announced_signature(*files);
    // An equal signature keeps the mount id, names and identities already handed out; only the
    // clip and its source are refreshed below.
    if (!slot->has_value() || (*slot)->signature != signature) {
      const std::uint64_t mount_id = next_mount_id();
      std::vector<std::string> used;
      std::vector<ClipItem> built;
      for (const auto& f : *files) {
        auto name = unique_name(f.path, used);
        if (!name) {
          pn::log::warn(log_targets::desktop_lib_clipboard_clip_items, "paste mount: refusing announced path {}",
                        pn::record::debug_quote(f.path));
          continue;
        }
        // The index counts accepted files, so a refused name leaves no gap.
        built.push_back({std::to_string(mount_id) + "-" + std::to_string(built.size()), std::move(*name), f.path,
                         std::nullopt, f.size, false});
      }
      *slot = PasteMount{std::string(clip_id), std::move(signature), std::move(built), core};
    } else {
      (*slot)->clip_id = std::string(clip_id);
      (*slot)->core = core;
    }
    // Copied under the lock, so the file system work below runs without holding it.
    items = (*slot)->items;
  }

  if (items.empty()) {
    pn::log::debug(log_targets::desktop_lib_clipboard_clip_items,
                   "clip {} has no name we can create; fetching it eagerly", clip_id);
    return std::nullopt;
  }
  // The items of one mount share the id before the dash, so the first speaks for them all; the
  // empty check above makes `front` valid.
  auto mount_id = parse_mount_id(items.front().identity);
  if (!mount_id) return std::nullopt;
  if (!root.create_mount_folder(*mount_id)) return std::nullopt;
  if (!root.create_placeholders(*mount_id, items)) return std::nullopt;
  pn::log::debug(log_targets::desktop_lib_clipboard_clip_items, "clip {} has {} placeholder(s)", clip_id, items.size());
  return MountedClip{placeholder_paths((std::filesystem::path(*folder) / *mount_id).string(), items),
                     std::move(*mount_id)};
}

// An identity from a mount the slot no longer holds gives nothing.
std::optional<FoundItem> find_clip_item(std::string_view identity) {
  auto slot = paste_mount_slot().lock();
  if (!slot->has_value()) return std::nullopt;
  for (const auto& item : (*slot)->items)
    if (item.identity == identity) return FoundItem{(*slot)->clip_id, (*slot)->core, item};
  return std::nullopt;
}

std::vector<std::string> placeholder_paths(std::string_view folder, std::span<const ClipItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back((std::filesystem::path(folder) / item.name).string());
  return out;
}

bool paths_exist(std::span<const std::string> paths) {
  for (const auto& p : paths) {
    // `stat` follows links, so a dangling one counts as missing; an empty list counts as existing.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
  }
  return true;
}

}  // namespace pn::desktop::clipboard
