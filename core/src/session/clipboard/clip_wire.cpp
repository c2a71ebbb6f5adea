#include "session/clipboard/clip_wire.hpp"

#include "domain/clipboard_error.hpp"
#include "services/clipboard/clip_seal.hpp"

namespace pn::clipboard_sync {

std::vector<LanTarget> same_account_lan_targets(const std::vector<UnifiedDevice>& rows) {
  std::vector<LanTarget> out;
  for (const auto& r : rows)
    if (r.same_account && r.device_id && r.lan_control_addr) out.push_back({*r.device_id, *r.lan_control_addr});
  return out;
}

Result<ControlMessage> update_message(const crypto::SecretKey32& session_key, const clipboard::ClipRecord& clip) {
  const std::string body = clipboard::write_clip_body(clipboard::ClipBody::from_record(clip));
  const auto aad = clipboard::update_aad(clip.clip_id, clip.origin_device, clip.ts_ms);
  auto sealed = clipboard::seal(session_key.span(), aad, crypto::as_bytes(body));
  if (!sealed) return fail(PnError::from_clipboard(sealed.error()));
  ControlMessage m(control::ClipboardUpdate{clip.clip_id, clip.origin_device, clip.ts_ms, std::move(sealed->nonce),
                                            std::move(sealed->sealed)});
  // A line the receiver would refuse is a failed push here, not a written one.
  auto line = m.to_json();
  if (!line) return fail(line.error());
  if (line->size() + 1 > kMaxLineBytes)
    return fail(PnError::from_clipboard(ClipboardError::payload_too_large(line->size() + 1, kMaxLineBytes)));
  return m;
}

}  // namespace pn::clipboard_sync
