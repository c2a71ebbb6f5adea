#include "session/discovery/beacon_rows.hpp"

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/identities.hpp"
#include "obs/log/log.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::discovery {

namespace {

constexpr std::string_view kBleTarget = "pn::wire::ble";
constexpr std::int64_t kRadioWindowMs = 5'000;
constexpr std::size_t idx(PresenceLane l) { return static_cast<std::size_t>(l); }

// The wire pin keeper's view of the program.
class LinkProbe final : public unified::UnifiedHost {
 public:
  explicit LinkProbe(std::shared_ptr<BeaconRowsContext> context) : context_(std::move(context)) {}
  bool peer_has_raw_conn(const std::string& device_id) override { return context_->has_live_link(device_id); }

 private:
  const std::shared_ptr<BeaconRowsContext> context_;
};

std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional(s);
}

}  // namespace

struct BeaconRows::Resolution {
  std::optional<std::string> device_id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  bool paired = false;
  bool same_account = false;
};

BeaconRows::BeaconRows(std::shared_ptr<BeaconRowsContext> context, std::weak_ptr<unified::UnifiedHub> hub,
                       std::shared_ptr<peers::Relations> relations, std::shared_ptr<peers::Keys> keys,
                       std::shared_ptr<Clock> clock)
    : context_(std::move(context)),
      hub_(std::move(hub)),
      relations_(std::move(relations)),
      keys_(std::move(keys)),
      clock_(std::move(clock)) {}

std::optional<CertBody> BeaconRows::roster_entry_of(const std::string& device_id) {
  auto roster = context_->roster_certs();
  if (!roster) return std::nullopt;
  for (const auto& c : *roster)
    if (auto b = CertBody::from_cbor(c.body); b && key_id_hex(b->did) == device_id) return *b;
  return std::nullopt;
}

BeaconRows::Resolution BeaconRows::resolve_token(const std::string& token) {
  Resolution r;
  std::vector<std::pair<std::string, PairingRecord>> records;
  for (const auto& id : keys_->paired_ids())
    if (auto rec = keys_->pairing(id)) records.emplace_back(id, std::move(*rec));
  for (const auto& [id, rec] : records)
    if (ble_visible_alias(rec.peer_device_pub) == token) {
      r.device_id = key_id_hex(rec.peer_device_pub);
      r.name = non_empty(rec.peer_name);
      r.type = non_empty(rec.peer_device_type);
      r.paired = true;
      r.same_account = relations_->check_own_device(*r.device_id).has_value();
      return r;
    }
  const auto retired = relations_->revoked_devices();
  if (auto roster = context_->roster_certs())
    for (const auto& c : *roster) {
      auto b = CertBody::from_cbor(c.body);
      if (!b || ble_visible_alias(b->did) != token) continue;
      const std::string id = key_id_hex(b->did);
      if (retired.contains(id)) break;  // the friend phase may still know it
      r.device_id = id;
      r.name = non_empty(b->name);
      r.type = non_empty(b->type);
      r.same_account = true;
      return r;
    }
  for (const auto& [id, key] : context_->friend_device_keys())
    if (key && ble_visible_alias(*key) == token) {
      r.device_id = id;
      return r;
    }
  return r;
}

void BeaconRows::wire_up(const std::string& device_id, bool sibling_authenticated) {
  auto hub = hub_.lock();
  if (!hub) return;
  const auto record = keys_->pairing(device_id);
  bool same_account = false;
  if (sibling_authenticated)
    same_account = !relations_->revoked_devices().contains(device_id);
  else
    same_account = relations_->check_own_device(device_id).has_value();
  std::optional<std::string> alias;
  if (record)
    alias = ble_visible_alias(record->peer_device_pub);
  else if (auto e = roster_entry_of(device_id))
    alias = ble_visible_alias(e->did);

  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = hub->registry.lock();
    UnifiedRegistry& reg = *g;
    auto [survivor, merged] = reg.merge_survivor(alias.value_or(std::string()), device_id, now);
    batch = std::move(merged);
    const std::string key = survivor.value_or(device_id);
    reg.set_lane(key, PresenceLane::Wire, true, now, "control wire up");
    unified_changes::append(batch, reg.sweep(now));
    const LaneMarks m = reg.lane_marks(key);
    const bool existed = reg.contains(key);
    if (!existed) reg.rows.emplace(key, new_unified_device(key));
    auto& row = reg.expect(key);
    const UnifiedDevice before = row;
    row.device_id = device_id;
    row.on_lan = m[idx(PresenceLane::Lan)].up;
    row.on_ble = m[idx(PresenceLane::Wire)].up || m[idx(PresenceLane::Beacon)].up;
    row.on_server = m[idx(PresenceLane::Server)].up;
    if (record) row.paired = true;
    if (same_account) {
      row.same_account = true;
      row.tier = UnifiedTier::Own;
    }
    row.link_state = UnifiedLinkState::Connected;
    reg.device_aliases[device_id] = key;
    if (alias) reg.ble_aliases[*alias] = key;
    if (!existed)
      batch.push_back(UnifiedChange::appeared(row));
    else if (!(row == before))
      batch.push_back(UnifiedChange::updated(row));
  }
  hub->emit(std::move(batch));
  if (context_->claim_wire_pin_keeper()) {
    auto probe = std::make_shared<LinkProbe>(context_);
    // The keeper holds its host weakly; its task keeps this one alive.
    context_->spawn([](std::weak_ptr<unified::UnifiedHub> hub,
                       std::shared_ptr<unified::UnifiedHost> h) -> boost::asio::awaitable<void> {
      co_await unified::UnifiedHub::run_wire_pin_keeper(hub, h);
    }(hub, probe));
  }
}

void BeaconRows::sighting(const std::array<std::uint8_t, 8>& token_bytes, const std::string& address,
                          std::int32_t rssi, bool visible_beacon) {
  auto hub = hub_.lock();
  if (!hub) return;
  const std::string token = encoding::to_hex(token_bytes);
  const Resolution res = resolve_token(token);
  if (!res.device_id && !visible_beacon) {
    if (const auto report = context_->note_unresolved_beacon(token))
      pn::log::debug(kBleTarget, {{"token", token.substr(0, 8)}, {"suppressed", std::to_string(*report)}},
                     "dropped an unresolved rotating beacon (no unified row)");
    return;
  }
  std::string lower_addr = address;
  for (auto& c : lower_addr)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool guarded = res.device_id && relations_->unpair_guarded(*res.device_id);
  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto [survivor, merged] = reg.merge_survivor(token, res.device_id.value_or(std::string()), now);
    unified_changes::append(batch, std::move(merged));
    const std::string key = survivor ? *survivor : res.device_id ? *res.device_id : "ble:" + token;
    if (reg.contains(key) || reg.may_create_row()) {
      const bool created = !reg.contains(key);
      if (created) reg.rows.emplace(key, new_unified_device(key));
      if (res.device_id) unified_changes::append(batch, reg.merge_friend_row(key, *res.device_id, now));
      const LaneFlags f = reg.set_lane(key, PresenceLane::Beacon, true, now, "ble beacon");
      auto& row = reg.expect(key, "survivor entry present");
      const UnifiedDevice before = row;
      UnifiedRegistry::apply_flags(row, f);
      row.ble_addr = address;
      row.ble_token = token;
      row.rssi = rssi;
      if (res.device_id) row.device_id = res.device_id;
      offer_display_name(row, res.name, kNameObserved);
      if (res.type && !row.device_type) row.device_type = res.type;
      if (res.paired && !guarded) row.paired = true;
      if (res.same_account) {
        row.same_account = true;
        row.tier = UnifiedTier::Own;
      }
      reg.apply_friend_tier(row);
      if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
        row.link_state = UnifiedLinkState::Reachable;
      auto& table = reg.alias_tables[token];
      auto [it, inserted] = table.try_emplace(lower_addr, now, now);
      it->second.second = now;
      std::erase_if(table, [&](const auto& e) { return now - e.second.second > kRadioWindowMs; });
      reg.ble_aliases[token] = key;
      if (res.device_id) reg.device_aliases[*res.device_id] = key;
      if (created)
        batch.push_back(UnifiedChange::appeared(row));
      else if (!(row == before))
        batch.push_back(UnifiedChange::updated(row));
    }
  }
  for (const auto& c : batch) {
    if (c.kind == UnifiedChange::Kind::Lost)
      pn::log::info(kBleTarget, {{"key", c.key()}}, "unified row LOST (merged away or reaped) on a BLE sighting");
    else if (c.kind == UnifiedChange::Kind::Appeared && c.row()->on_ble)
      pn::log::info(kBleTarget, {{"key", c.key()}, {"addr", address}}, "unified row APPEARED from a BLE beacon");
  }
  hub->emit(std::move(batch));
}

}  // namespace pn::discovery
