#pragma once
// Clipboard sync as the page, the shell's clipboard watcher and the tools
// drive it: what the session hands out instead of the service.

#include <filesystem>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/clipboard/served_clips.hpp"

namespace pn::clipboard_sync {

class ClipboardVerbs {
 public:
  virtual ~ClipboardVerbs() = default;
  // The switch, stored in clipboard_prefs.json; off empties the clipboard's
  // tables, the last local clip, what is served and the staging folder.
  virtual Status set_enabled(bool enabled) = 0;
  // A local text copy: nothing when sharing is off, for an echo or a
  // repeat; the failure (after the stand-down) otherwise, also for a text
  // whose line would pass the LAN control channel's cap. A copy within
  // 150 ms of the last publication waits for the end of that window, when
  // the newest such copy is published (on a thread of its own).
  virtual Status publish_text(const std::string& text) = 0;
  // A local copy of files and folders: the new clip's id, "" when nothing
  // was published now (an echo, a repeat, or a copy left to the end of the
  // debounce window, as for a text). A large clip (past
  // 64 MiB) is announced at once and hashed on a thread of its own; a file
  // that changed meanwhile withdraws it.
  virtual Result<std::string> publish_files(const std::vector<std::filesystem::path>& paths) = 0;
  // Asks a remote files clip's source for its files over the LAN: once
  // while a fetch is out, not at all when its files are staged here, not
  // again within 5 s of the last of two or more failures. Success says
  // nothing about bytes having arrived.
  virtual Status fetch(const std::string& clip_id) = 0;
  // What this device serves of its own clips.
  virtual clipboard::ServedClips& served() = 0;
  // Re-sends a history row's text to one device as a fresh clip.
  virtual Status copy_entry_to_device(const std::string& key, const std::string& device_id) = 0;
};

}  // namespace pn::clipboard_sync
