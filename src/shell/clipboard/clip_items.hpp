#pragma once
// A remote files clip's announced list turned into local placeholder items:
// names this system can create, unique without regard to case, and an
// identity ("<mount id>-<index>") that leads a read of a placeholder back to
// the announced file. Also the record of the current mount that reads
// consult, and the CF_HDROP block of local paths lives in hdrop.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "shell/clipboard/held_clip.hpp"
#include "shell/clipboard/promise_plan.hpp"

namespace pn::desktop::clipboard {

inline constexpr std::size_t kMaxNameUnits = 200;
inline constexpr int kMaxNameCandidates = 99;

struct ClipItem {
  std::string identity;
  std::string name;
  std::string announced_path;
  std::optional<std::string> parent_identity;
  std::uint64_t size = 0;
  bool folder = false;

  friend bool operator==(const ClipItem&, const ClipItem&) = default;
};

struct PasteMount {
  std::string clip_id;
  std::string signature;
  std::vector<ClipItem> items;
  std::weak_ptr<ClipSource> core;
};

struct MountedClip {
  std::vector<std::string> paths;
  std::string mount_id;
};

// Where placeholders are made: the folder of the placeholder tree and the
// creation of one mount folder's items in it.
class PlaceholderRoot {
 public:
  virtual ~PlaceholderRoot() = default;
  virtual std::optional<std::string> sync_root_path() = 0;
  // Creates the mount folder (an existing one is no failure); logs its failure.
  virtual bool create_mount_folder(std::string_view mount_id) = 0;
  // True when every item became a placeholder.
  virtual bool create_placeholders(std::string_view mount_id, std::span<const ClipItem> items) = 0;
};

// The process-wide slot, "paste mount clips lock".
pn::Mutex<std::optional<PasteMount>>& paste_mount_slot();

bool is_creatable_name(std::string_view name);
// The name to create for `name` among `used` (lower-case forms, which it
// extends), or nothing with a warning.
std::optional<std::string> unique_name(std::string_view name, std::vector<std::string>& used);
// "17-0" gives "17"; anything but digits, '-', digits gives nothing.
std::optional<std::string> parse_mount_id(std::string_view identity);
// Equal exactly for the same paths with the same sizes in the same order.
std::string announced_signature(std::span<const promise_plan::AnnouncedFile> files);

// Builds or reuses the clip's items and makes their placeholders; nothing
// when there is no root, no core, no list, a folder in the list, no
// creatable name, or a failed creation (each logged).
std::optional<MountedClip> paste_mount(PlaceholderRoot& root, std::weak_ptr<ClipSource> core,
                                       std::string_view clip_id);

// The item of the current mount with this identity, with its clip.
struct FoundItem {
  std::string clip_id;
  std::weak_ptr<ClipSource> core;
  ClipItem item;
};
std::optional<FoundItem> find_clip_item(std::string_view identity);

// The mount folder joined with each item's name, in item order.
std::vector<std::string> placeholder_paths(std::string_view folder, std::span<const ClipItem> items);
// True when the metadata of every path can be read.
bool paths_exist(std::span<const std::string> paths);

}  // namespace pn::desktop::clipboard
