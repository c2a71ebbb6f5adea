// The clipboard verbs of the session: the switch (stored; off takes the
// clipboard's leftovers with it), the publish of a text copy and the
// re-send of a history row, the publish of copied files and the fetch of
// a remote files clip, forwarded to clipboard sync.
#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/clipboard/staging.hpp"
#include "session/clipboard/clipboard_sync.hpp"

namespace pn {

Status CoreSession::clipboard_set_enabled(bool enabled) {
  clipboard->set_enabled(enabled);
  if (!enabled) {
    clipboard->set_last_local(std::nullopt);
    clipboard_sync_->clear_served();
    (void)storage_->remove_dir_all(clipboard::staging::root(*storage_));
  }
  const ClipboardPrefs prefs{enabled};
  if (auto w = storage_->write_atomic(storage_->join(std::string(kClipboardPrefsFile)), record::write(prefs)); !w)
    return fail(ErrorKind::Io, "write clipboard prefs: {}", w.error().message());
  return {};
}

Status CoreSession::clipboard_publish_text(const std::string& text) { return clipboard_sync_->publish_text(text); }

Result<std::string> CoreSession::clipboard_publish_files(const std::vector<std::filesystem::path>& paths) {
  return clipboard_sync_->publish_files(paths);
}

Status CoreSession::clipboard_fetch(const std::string& clip_id) { return clipboard_sync_->fetch(clip_id); }

Status CoreSession::clipboard_copy_entry_to_device(const std::string& key, const std::string& device_id) {
  return clipboard_sync_->copy_entry_to_device(key, device_id);
}

void CoreSession::clipboard_sighted(const std::string& device_id) { clipboard_sync_->on_sighted(device_id); }

void CoreSession::clipboard_lost(const std::string& device_id) { clipboard_sync_->on_lost(device_id); }

}  // namespace pn
