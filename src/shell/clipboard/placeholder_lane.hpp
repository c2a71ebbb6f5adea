#pragma once
// The placeholder lane: the sync root folder ($XDG_RUNTIME_DIR/pellun/
// Clipboard) with the placeholder file system mounted on it, the mounts of
// remote files clips in it, and the guarded reads of their files. Optional:
// when the folder or the mount cannot be had, there is no lane and remote
// files reach the clipboard by the other lanes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/clipboard/clip_items.hpp"
#include "shell/clipboard/hydration.hpp"
#include "shell/clipboard/placeholder_fs.hpp"

namespace pn::desktop::clipboard {

class PlaceholderLane final : public PlaceholderRoot {
 public:
  // Mounts at `folder`; nothing when that fails (logged).
  static std::shared_ptr<PlaceholderLane> make(const std::filesystem::path& folder, HydrationDeps deps);

  std::optional<std::string> sync_root_path() override;
  bool create_mount_folder(std::string_view mount_id) override;
  bool create_placeholders(std::string_view mount_id, std::span<const ClipItem> items) override;

  // Removes the mount folders that the kept one supersedes (all of them
  // without one).
  void sweep_mount_folders(std::optional<std::string_view> keep);

  // Mounts the clip's files as placeholders for an offer placed on the
  // clipboard now: the paths to offer, or nothing (the clip takes another
  // lane). Starts the offer clock and sweeps the older mounts.
  std::optional<MountedClip> offer(std::weak_ptr<ClipSource> core, std::string_view clip_id);

  Hydrations& hydrations() { return *hydrations_; }
  PlaceholderFs& fs() { return *fs_; }

 private:
  PlaceholderLane() = default;
  std::shared_ptr<Hydrations> hydrations_;
  std::unique_ptr<PlaceholderFs> fs_;
};

// $XDG_RUNTIME_DIR/pellun/Clipboard, or nothing without a runtime folder.
std::optional<std::filesystem::path> sync_root_folder();

// The process's lane at the sync root folder with the system's clock, the
// focus rule and the held clip; nothing when it cannot be had (logged).
std::shared_ptr<PlaceholderLane> make_placeholder_lane();

// The process's lane, made at the first call (later calls return it, or
// nothing when it could not be had); its tree leaves its folder when the
// process exits, so no stale mount is left behind a normal end.
std::shared_ptr<PlaceholderLane> process_placeholder_lane();

}  // namespace pn::desktop::clipboard
