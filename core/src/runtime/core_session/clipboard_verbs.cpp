// The clipboard verbs the LAN sightings call, forwarded to clipboard sync.
#include "runtime/core_session/core_session.hpp"
#include "session/clipboard/clipboard_sync.hpp"

namespace pn {

void CoreSession::clipboard_sighted(const std::string& device_id) { clipboard_sync_->on_sighted(device_id); }

void CoreSession::clipboard_lost(const std::string& device_id) { clipboard_sync_->on_lost(device_id); }

}  // namespace pn
