#include "services/discovery/engine/unified_devices/device.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn {

std::string_view tier_text(UnifiedTier t) {
  switch (t) {
    case UnifiedTier::Own: return "own";
    case UnifiedTier::Friend: return "friend";
    case UnifiedTier::Stranger: return "stranger";
  }
  return "stranger";
}

std::string_view link_state_text(UnifiedLinkState s) {
  switch (s) {
    case UnifiedLinkState::Connected: return "connected";
    case UnifiedLinkState::Connecting: return "connecting";
    case UnifiedLinkState::Reachable: return "reachable";
    case UnifiedLinkState::Offline: return "offline";
    case UnifiedLinkState::Failed: return "failed";
  }
  return "offline";
}

UnifiedDevice new_unified_device(std::string key) {
  UnifiedDevice d;
  d.key = std::move(key);
  return d;
}

void offer_display_name(UnifiedDevice& row, const std::optional<std::string>& name, std::uint8_t priority) {
  if (!name) return;
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::string_view s = *name;
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return;
  const auto e = s.find_last_not_of(ws);
  if (priority < row.name_priority) return;
  row.display_name = std::string(s.substr(b, e - b + 1));
  row.name_priority = priority;
}

const std::string& UnifiedChange::key() const {
  if (const auto* r = row()) return r->key;
  return std::get<std::string>(payload);
}

void unified_changes::append(UnifiedChanges& into, UnifiedChanges&& more) {
  into.reserve(into.size() + more.size());
  for (auto& c : more) into.push_back(std::move(c));
  more.clear();
}

void deliver(UnifiedDeviceListener& listener, UnifiedChanges batch) {
  for (auto& c : batch) {
    switch (c.kind) {
      case UnifiedChange::Kind::Appeared: listener.on_device_appeared(std::get<UnifiedDevice>(std::move(c.payload))); break;
      case UnifiedChange::Kind::Updated: listener.on_device_updated(std::get<UnifiedDevice>(std::move(c.payload))); break;
      case UnifiedChange::Kind::Lost: listener.on_device_lost(std::get<std::string>(std::move(c.payload))); break;
    }
  }
}

namespace discovery {

namespace {
crypto::Digest32 tag_digest(const crypto::PublicKey32& key) {
  return crypto::sha256({crypto::ByteView(key), crypto::as_bytes("pellun/ble-visible/v1")});
}
}  // namespace

std::uint64_t ble_visible_tag(const crypto::PublicKey32& key) {
  const auto d = tag_digest(key);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

std::string ble_visible_alias(const crypto::PublicKey32& key) {
  const auto d = tag_digest(key);
  return encoding::to_hex(crypto::ByteView(d.data(), 8));
}

}  // namespace discovery
}  // namespace pn
