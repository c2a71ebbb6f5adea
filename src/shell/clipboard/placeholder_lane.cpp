/*
 * Ties the mounted placeholder tree to the hydrations that answer its reads, and offers clips
 * through the pair. An offer has paste_mount build the clip's folder and files by way of this
 * class, then starts the offer clock and sweeps superseded folders. Evictions run the other way,
 * from the hydrations back to the tree. One lane serves the whole process, made on first use and
 * detached from its folder at exit.
 */
#include "shell/clipboard/placeholder_lane.hpp"

#include <cstdlib>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/clipboard/chunk_plan.hpp"

namespace pn::desktop::clipboard {

namespace {
}

std::shared_ptr<PlaceholderLane> PlaceholderLane::make(const std::filesystem::path& folder, HydrationDeps deps) {
  std::shared_ptr<PlaceholderLane> lane(new PlaceholderLane());
  // The fs is made after the reads it calls, and the eviction reaches the
  // fs only while the lane lives.
  std::weak_ptr<PlaceholderLane> weak = lane;
  // The lane owns the hydrations that hold this callback, so a shared pointer here would form a
  // cycle and neither would be freed.
  deps.evict = [weak](std::string_view identity) {
    if (auto l = weak.lock()) l->fs_->drop_cached_pages(identity);
  };
  lane->hydrations_ = std::make_shared<Hydrations>(std::move(deps));
  auto fs = mount_placeholder_fs(folder, lane->hydrations_);
  if (!fs) {
    pn::log::warn(log_targets::desktop_lib_clipboard_placeholders,
                  "cfapi: sync root not connected ({}); no placeholder lane", fs.error());
    return nullptr;
  }
  lane->fs_ = std::move(*fs);
  pn::log::info(log_targets::desktop_lib_clipboard_placeholders, "cfapi: sync root connected at {}", folder.string());
  return lane;
}

std::optional<std::string> PlaceholderLane::sync_root_path() { return fs_->path().string(); }

bool PlaceholderLane::create_mount_folder(std::string_view mount_id) {
  fs_->add_folder(mount_id);
  return true;
}

// add_file also refuses a name already taken, so a refusal counts as made if the path exists. With
// three items, two new and one already there, `made` is 3 and the mount succeeds. The path check
// goes through the kernel to the tree's own loop threads, so it must not run under the tree lock.
bool PlaceholderLane::create_placeholders(std::string_view mount_id, std::span<const ClipItem> items) {
  std::size_t made = 0;
  for (const auto& item : items) {
    // The same list mounted again finds its files in place.
    if (fs_->add_file(mount_id, item.name, item.identity, item.size) ||
        paths_exist(std::vector<std::string>{(fs_->path() / mount_id / item.name).string()}))
      ++made;
  }
  if (made == items.size()) return true;
  pn::log::warn(log_targets::desktop_lib_clipboard_placeholders,
                "cfapi: only {} of {} placeholders created; fetching the clip eagerly", made, items.size());
  return false;
}

void PlaceholderLane::sweep_mount_folders(std::optional<std::string_view> keep) {
  // folders() returns a copy, so removing entries while looping over it is fine.
  for (const auto& name : fs_->folders()) {
    if (!sweep_removes(name, keep)) continue;
    if (!fs_->remove_folder(name))
      pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: leftover {} not removed ({})", name,
                     "gone");
  }
}

std::optional<MountedClip> PlaceholderLane::offer(std::weak_ptr<ClipSource> core, std::string_view clip_id) {
  auto mounted = paste_mount(*this, std::move(core), clip_id);
  // A clip that could not be mounted returns before the sweep, so the folders of earlier offers
  // stay.
  if (!mounted) return std::nullopt;
  hydrations_->record_offer();
  sweep_mount_folders(mounted->mount_id);
  return mounted;
}

std::optional<std::filesystem::path> sync_root_folder() {
  // Unset, empty and relative values are all refused; /run/user/1000 gives
  // /run/user/1000/pellun/Clipboard.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / "pellun" / "Clipboard";
}

std::shared_ptr<PlaceholderLane> make_placeholder_lane() {
  const auto folder = sync_root_folder();
  if (!folder) {
    pn::log::warn(log_targets::desktop_lib_clipboard_placeholders,
                  "cfapi: no $XDG_RUNTIME_DIR; clipboard pastes use the stream and eager lanes");
    return nullptr;
  }
  std::error_code ec;
  // Only the parent is made here. The folder itself is left to the mount, which first has to
  // detach a stale mount from it.
  std::filesystem::create_directories(folder->parent_path(), ec);
  if (ec) {
    pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: cannot create {}: {}",
                  folder->parent_path().string(), ec.message());
    return nullptr;
  }
  std::filesystem::permissions(folder->parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return PlaceholderLane::make(*folder, default_hydration_deps({}));
}

std::shared_ptr<PlaceholderLane> process_placeholder_lane() {
  // Never destroyed: at exit its reads may still be waiting on the core.
  static const auto* lane = [] {
    auto* made = new std::shared_ptr<PlaceholderLane>(make_placeholder_lane());
    // atexit takes a plain function, so the handler captures nothing and fetches the lane by
    // calling this function again. A failed attempt registers no handler, and its null result is
    // kept, so later calls do not try again.
    if (*made) std::atexit([] { process_placeholder_lane()->fs().detach(); });
    return made;
  }();
  return *lane;
}

}  // namespace pn::desktop::clipboard
