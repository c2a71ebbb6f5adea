// The LAN sighting intake: every device seen on the local network, its
// beacons resolved, reaches the unified list, the pairing service's address
// candidates, the LAN address book and the nearby listener from here; and
// the matching loss of a device's LAN presence.
//
// An announce is unauthenticated: anyone on the LAN can name any device id
// and BLE token in it. For a device this one trusts (a pairing record or a
// device of its own account) an announce therefore adds a dial candidate,
// which a dial tries only after the verified addresses and checks against
// the device's pin. A paired device's row, built from its pairing record,
// is shown online at an address only once that address proved the device
// (a verified contact there not long ago, or its pinned certificate, which
// the announce has checked); otherwise it keeps the address it last proved
// itself at and when. An announce never changes the row's trust flags or
// name, and its silence evicts no address. A signed account advert is bound
// to no address either: it moves a device that proved itself elsewhere
// only as a dial candidate.
#include <fmt/format.h>

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/contact_lookup.hpp"
#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/profile_gossip/gossip.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/peers/peers_service.hpp"
#include "transports/lan/localsend/pinned.hpp"

namespace pn::sightings {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kFriendsTarget = "pn::svc::friends";
constexpr std::size_t idx(PresenceLane l) { return static_cast<std::size_t>(l); }

bool unroutable_class(const asio::ip::address& a) {
  const auto c = net_bind::classify_ip(a);
  return c == 1 || c == 2 || c == 3;
}

using platform::net::socket_addr_text;

std::shared_ptr<nearby::PairingFlowHooks> hooks_of(CoreSession& s) { return s.nearby_lan().pairing_hooks(); }

// A verified contact this recent still vouches for its address: an announce
// from there shows the device without checking its pin again.
constexpr std::int64_t kProofFreshMs = 60'000;

// When the held address was proven, on the wall clock.
std::optional<std::int64_t> proven_unix_ms(CoreSession& s, nearby::PairingFlowHooks& h, const std::string& device_id) {
  auto since = h.verified_since_ms(device_id);
  if (!since) return std::nullopt;
  const std::int64_t age = std::max<std::int64_t>(s.clock().monotonic_ms() - *since, 0);
  return s.clock().unix_now_ms() - age;
}

// The device proved itself at another address than `at`: its held verified
// address, or the address book's last entry for it.
bool proven_elsewhere(CoreSession& s, nearby::PairingFlowHooks& h, const std::string& device_id,
                      const tcp::endpoint& at) {
  if (auto held = h.verified_addr(device_id); held && h.verified_since_ms(device_id))
    return held->address() != at.address();
  if (auto last = s.lan_book().last_entry(device_id)) return last->ip != at.address();
  return false;
}

// The pinned TLS check of the data plane at an address.
class PinnedTlsProver final : public PinProver {
 public:
  PinnedTlsProver(asio::any_io_executor executor, std::shared_ptr<Clock> clock)
      : executor_(std::move(executor)), clock_(std::move(clock)) {}
  asio::awaitable<bool> proves(tcp::endpoint data_addr, std::string tls_fp_hex) override {
    const std::string url = data_addr.address().is_v6()
                                ? fmt::format("https://[{}]:{}", data_addr.address().to_string(), data_addr.port())
                                : fmt::format("https://{}:{}", data_addr.address().to_string(), data_addr.port());
    auto connect = transports::lan::connect_pinned(executor_, *clock_, std::move(tls_fp_hex), url);
    auto conn = co_await std::move(connect);
    if (!conn) co_return false;
    auto close = transports::lan::close_pinned(**conn, *clock_);
    co_await std::move(close);
    co_return true;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

// A pairing record or another, not retired device of this account.
bool trusted(CoreSession& s, const std::string& device_id) {
  if (device_id.empty()) return false;
  if (s.peers().pairing(device_id)) return true;
  return s.check_same_account_device(device_id).has_value();
}

void record_candidate(CoreSession& s, const std::string& device_id, const tcp::endpoint& addr, bool own_account) {
  s.nearby_lan().record_candidate(device_id, addr, own_account);
}

std::shared_ptr<NearbyDiscoveryListener> page_listener(CoreSession& s) { return s.nearby_lan().page_listener(); }

// The device's account advert is live, or a verified wire is up to it.
bool held_by_proof(CoreSession& s, const std::string& device_id) {
  if (s.discovery->bridge->live.lock()->contains(device_id)) return true;
  auto g = s.unified_hub->registry.lock();
  auto alias = g->device_aliases.find(device_id);
  return alias != g->device_aliases.end() && g->lane_marks(alias->second)[idx(PresenceLane::Wire)].up;
}

// A paired device's row, built from the pairing record (name, key, trust),
// online on the LAN at the address it proved itself at, and when.
void raise_paired_row(CoreSession& s, const std::string& device_id, const tcp::endpoint& proven,
                      std::optional<std::int64_t> proven_ms) {
  const std::string addr_text = socket_addr_text(proven);
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto alias = reg.device_aliases.find(device_id);
    if (alias != reg.device_aliases.end() && reg.contains(alias->second)) {
      const std::string key = alias->second;
      const LaneFlags f = reg.set_lane(key, PresenceLane::Lan, true, now, "lan announce of a paired device");
      auto& row = reg.expect(key);
      const UnifiedDevice before = row;
      UnifiedRegistry::apply_flags(row, f);
      if (usable_lan_addr(addr_text)) {
        row.lan_control_addr = addr_text;
        if (proven_ms) row.lan_proven_ms = proven_ms;
      }
      if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
        row.link_state = UnifiedLinkState::Reachable;
      if (!(row == before)) batch.push_back(UnifiedChange::updated(row));
    }
  }
  s.unified_hub->emit(std::move(batch));
}

// The pin check of a paired device at an announced address; what it proves
// becomes the device's verified address and shows its row there.
asio::awaitable<void> prove_paired_at(std::weak_ptr<CoreSession> weak, std::string device_id, tcp::endpoint at,
                                      std::string tls_fp_hex, std::shared_ptr<PinProver> prover) {
  const tcp::endpoint data(at.address(), 53317);
  auto check = prover->proves(data, std::move(tls_fp_hex));
  const bool proven = co_await std::move(check);
  auto s = weak.lock();
  if (!s) co_return;
  s->nearby_lan().end_pin_proof(device_id + "@" + at.address().to_string());
  if (!proven) {
    pn::log::info(log_targets::svc_discovery, {{"peer", device_id.substr(0, 16)}, {"addr", at.address().to_string()}},
                  "a paired device's announce named an address where its pinned certificate does not answer — "
                  "its row keeps the address it last proved itself at");
    co_return;
  }
  const tcp::endpoint control(at.address(), kPairingLanPort);
  if (auto h = hooks_of(*s)) h->record_verified_addr(device_id, control);
  raise_paired_row(*s, device_id, control, s->clock().unix_now_ms());
  s->remember_lan_address(device_id, at.address(), s->clock().unix_now_ms());
}

// A paired device's announce from `announced`: online there at once when it
// proved itself there not long ago, else once its pin answers there.
void show_paired_row(CoreSession& s, const std::string& device_id, const std::string& announced, bool make_row = true) {
  if (make_row) s.merge_device_rows(device_id);
  auto h = hooks_of(s);
  const auto at = parse_control_addr(announced);
  if (!h || !at || unroutable_class(at->address())) return;
  const auto held = h->verified_addr(device_id);
  const auto since = h->verified_since_ms(device_id);
  if (held && since && held->address() == at->address() && s.clock().monotonic_ms() - *since < kProofFreshMs) {
    raise_paired_row(s, device_id, *held, proven_unix_ms(s, *h, device_id));
    return;
  }
  auto record = s.peers().pairing(device_id);
  if (!record || !s.nearby_lan().claim_pin_proof(device_id + "@" + at->address().to_string(), s.clock().monotonic_ms()))
    return;
  auto prover = s.nearby_lan().pin_prover();
  if (!prover) prover = std::make_shared<PinnedTlsProver>(s.runtime().executor(), s.clock_handle());
  s.spawn_tracked(prove_paired_at(s.weak_from_this(), device_id, *at, encoding::to_hex(record->peer_tls_cert_fp),
                                  std::move(prover)));
}

// The announce's silence: the LAN lane it raised goes down, unless a signed
// advert or a verified wire holds the device there. No address is evicted.
void lower_announced_lane(CoreSession& s, const std::string& device_id) {
  if (held_by_proof(s, device_id)) return;
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto alias = reg.device_aliases.find(device_id);
    const std::string key = alias != reg.device_aliases.end() ? alias->second : std::string();
    if (!key.empty() && reg.lane_marks(key)[idx(PresenceLane::Lan)].up) {
      const LaneFlags f = reg.set_lane(key, PresenceLane::Lan, false, now, "lan announce silent");
      if (auto* row = reg.find(key)) {
        const UnifiedDevice before = *row;
        UnifiedRegistry::apply_flags(*row, f);
        if (row->link_state == UnifiedLinkState::Reachable && !row->on_lan && !row->on_ble && !row->on_server)
          row->link_state = UnifiedLinkState::Offline;
        if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
      }
    }
  }
  s.unified_hub->emit(std::move(batch));
}

}  // namespace

// A link-local address keeps its zone.
std::optional<tcp::endpoint> parse_control_addr(const std::string& text) {
  return platform::net::parse_socket_addr(text, platform::net::Zones::Allowed);
}

bool usable_lan_addr(const std::string& text) {
  auto ep = parse_control_addr(text);
  return !ep || !unroutable_class(ep->address());
}

std::vector<tcp::endpoint> lan_candidates(CoreSession& s, const std::string& device_id) {
  return s.nearby_lan().lan_candidates(device_id);
}

void drop_lan_candidate(CoreSession& s, const std::string& device_id, const tcp::endpoint& addr) {
  s.nearby_lan().drop_lan_candidate(device_id, addr);
  if (s.pairing->unverified_addr(device_id) == addr) s.pairing->unverified_peers.lock()->erase(device_id);
}

void on_paired_heard_again(CoreSession& s, const std::string& device_id) {
  if (!s.peers().pairing(device_id)) return;
  {
    auto g = s.unified_hub->registry.lock();
    auto alias = g->device_aliases.find(device_id);
    const auto* row = alias != g->device_aliases.end() ? g->get(alias->second) : nullptr;
    if (row && row->on_lan) return;
  }
  for (const auto& at : lan_candidates(s, device_id)) show_paired_row(s, device_id, socket_addr_text(at), false);
}

void on_announce_elsewhere(CoreSession& s, const NearbyDevice& device) {
  const auto ep = parse_control_addr(device.control_addr);
  if (!ep || unroutable_class(ep->address()) || !trusted(s, device.device_id)) return;
  record_candidate(s, device.device_id, *ep, false);
  // The paired device may be there: its pin says whether.
  if (s.peers().pairing(device.device_id)) show_paired_row(s, device.device_id, device.control_addr);
}

void on_heard_again_at(CoreSession& s, const std::string& device_id, const std::string& control_addr) {
  const auto ep = parse_control_addr(control_addr);
  if (!ep || unroutable_class(ep->address()) || !trusted(s, device_id)) return;
  record_candidate(s, device_id, *ep, false);
}

void on_lan_sighting(CoreSession& s, NearbyDevice device, std::optional<std::string> account_id, Origin origin) {
  const auto ep = parse_control_addr(device.control_addr);
  const bool is_trusted = trusted(s, device.device_id);
  const auto own_account = s.identity_ids();
  const bool own_account_sighting = account_id && own_account && own_account->account_id == *account_id;

  // Address learning.
  if (ep && !device.device_id.empty()) {
    if (origin == Origin::Announce) {
      if (!unroutable_class(ep->address())) record_candidate(s, device.device_id, *ep, own_account_sighting);
    } else if (auto h = hooks_of(s)) {
      const bool vouched = s.account_of_device(device.device_id).has_value() || is_trusted;
      // A signed advert is bound to no address: it does not move a device
      // that proved itself elsewhere (a replay from another address).
      const bool moved = origin == Origin::AccountAdvert && proven_elsewhere(s, *h, device.device_id, *ep);
      if (vouched && !moved && (origin == Origin::InboundContact || !unroutable_class(ep->address())))
        h->record_verified_addr(device.device_id, *ep);
      else if (!unroutable_class(ep->address()))
        h->record_candidate_addr(device.device_id, *ep);
    }
  }
  // A notice still owed to this device goes out now that it is seen.
  if (!device.device_id.empty())
    pair_state::deliver_notices(s, device.device_id,
                                ep ? std::optional(tcp::endpoint(ep->address(), kPairingLanPort)) : std::nullopt);
  // A sibling met here is greeted once until it is lost again: a rotation
  // either side missed heals first, then the two exchange profiles. The
  // greeting proves the device before it trusts anything it says.
  if (!device.device_id.empty()) s.profile_gossip().gossip_once_with_peer(device.device_id);
  if (origin == Origin::Announce && is_trusted) {
    pn::log::debug(log_targets::svc_discovery, {{"peer", device.device_id.substr(0, 8)}, {"addr", device.control_addr}},
                   "an announce named a trusted device — its address is kept only as a dial candidate the pin "
                   "must confirm; the device's row and verified address stay as they are");
    // Announces are how a paired nearby device shows it is back. Its parked
    // send is retried: the retry proves the pairing before it sends, so a
    // forged announce costs one failed dial and the send is parked again.
    if (s.peers().pairing(device.device_id)) {
      show_paired_row(s, device.device_id, device.control_addr);
      s.resume_parked_send(device.device_id);
    }
    return;
  }

  // Row facts (an announce of an untrusted device has none to offer).
  const bool paired = origin != Origin::Announce && s.peers().pairing(device.device_id).has_value();
  const bool same_account = origin != Origin::Announce && s.check_same_account_device(device.device_id).has_value();
  std::optional<tcp::endpoint> held;
  std::optional<std::int64_t> proven_ms;
  if (origin != Origin::Announce)
    if (auto h = hooks_of(s)) {
      held = h->verified_addr(device.device_id);
      proven_ms = proven_unix_ms(s, *h, device.device_id);
    }
  std::string addr_text = held ? socket_addr_text(*held) : device.control_addr;
  // A signed advert from elsewhere leaves the row at the address the device
  // last answered on, as the address book kept it.
  if (!held && origin == Origin::AccountAdvert && ep)
    if (auto last = s.lan_book().last_entry(device.device_id); last && last->ip != ep->address()) {
      addr_text = socket_addr_text(tcp::endpoint(last->ip, kPairingLanPort));
      proven_ms = last->ts;
    }

  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto alias = reg.device_aliases.find(device.device_id);
    const std::string key = alias != reg.device_aliases.end() ? alias->second : device.device_id;
    if (reg.contains(key) || reg.may_create_row()) {
      const bool created = !reg.contains(key);
      if (created) reg.rows.emplace(key, new_unified_device(key));
      if (device.identity_token) {
        auto t = reg.ble_aliases.find(*device.identity_token);
        if (t != reg.ble_aliases.end() && t->second != key) {
          // An announce may only absorb a row seen by beacon alone: never a
          // row that names a device or carries a trust flag.
          const auto* other = reg.get(t->second);
          const bool foldable = other != nullptr && !other->device_id && !other->paired && !other->same_account;
          if (origin != Origin::Announce || foldable)
            unified_changes::append(batch, reg.merge_rows(key, t->second, now));
        }
      }
      unified_changes::append(batch, reg.merge_friend_row(key, device.device_id, now));
      const LaneFlags f = reg.set_lane(key, PresenceLane::Lan, true, now, "lan advert");
      auto& row = reg.expect(key);
      const UnifiedDevice before = row;
      UnifiedRegistry::apply_flags(row, f);
      row.device_id = device.device_id;
      if (usable_lan_addr(addr_text)) {
        row.lan_control_addr = addr_text;
        if (proven_ms) row.lan_proven_ms = proven_ms;
      }
      offer_display_name(row, device.display_name, kNameObserved);
      if (!device.device_type.empty()) row.device_type = device.device_type;
      if (paired) row.paired = true;
      if (same_account) {
        row.same_account = true;
        row.tier = UnifiedTier::Own;
      }
      reg.apply_friend_tier(row);
      if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
        row.link_state = UnifiedLinkState::Reachable;
      reg.device_aliases[device.device_id] = key;
      if (device.identity_token) {
        auto t = reg.ble_aliases.find(*device.identity_token);
        if (t == reg.ble_aliases.end() || origin != Origin::Announce) reg.ble_aliases[*device.identity_token] = key;
      }
      if (created)
        batch.push_back(UnifiedChange::appeared(row));
      else if (!(row == before))
        batch.push_back(UnifiedChange::updated(row));
    }
  }
  s.unified_hub->emit(std::move(batch));

  // The address book keeps only addresses the device answered on. A signed
  // advert is bound to no address (a replay from elsewhere verifies too), so
  // its address enters the book once a key exchange verified there.
  if (origin == Origin::InboundContact && ep) {
    s.remember_lan_address(device.device_id, ep->address(), s.clock().unix_now_ms());
  } else if (held && origin != Origin::AccountAdvert && !same_account) {
    s.remember_lan_address(device.device_id, held->address(), s.clock().unix_now_ms());
  }
  s.nearby_lan().notify_device_seen();
  // A send parked while the peer was away is retried now that it is back.
  if (paired) s.resume_parked_send(device.device_id);
  // A sibling that appeared after the last copy gets that clip now.
  if (same_account) s.clipboard_sighted(device.device_id);

  // Friend recognition.
  if (account_id && !own_account_sighting) {
    std::vector<std::string> known;
    {
      auto fd = s.friend_device_ids.lock();
      if (auto it = fd->find(*account_id); it != fd->end())
        for (const auto& d : it->second) known.push_back(d.first);
    }
    const bool listed = std::find(known.begin(), known.end(), device.device_id) != known.end();
    const bool proven = listed || friend_lan::device_belongs_to_account(s, *account_id, device.device_id);
    if (proven) {
      if (!listed) known.push_back(device.device_id);
      pn::log::debug(kFriendsTarget, {{"account", account_id->substr(0, 8)}},
                     "friend recognised on LAN with no server call (rotating advert tag)");
      UnifiedChanges rows;
      {
        const std::int64_t now = s.clock().monotonic_ms();
        auto g = s.unified_hub->registry.lock();
        rows = g->set_friend_devices(*account_id, known, now);
        auto alias = g->device_aliases.find(device.device_id);
        if (alias != g->device_aliases.end())
          if (auto* row = g->find(alias->second)) {
            const UnifiedDevice before = *row;
            g->apply_friend_tier(*row);
            if (!(*row == before)) rows.push_back(UnifiedChange::updated(*row));
          }
      }
      s.unified_hub->emit(std::move(rows));
    } else {
      pn::log::debug(kFriendsTarget,
                     {{"account", account_id->substr(0, 8)}, {"cache_cold", known.empty() ? "true" : "false"}},
                     "friend LAN tag matched but the sighted device is neither in its ACL-filtered set nor proven to "
                     "belong to it — no device row, ACCOUNT-level presence only");
    }
    friend_lan_mirror::record_sighting(s, *account_id, device);
  }

  if (auto page = page_listener(s)) {
    s.nearby_lan().note_shown(device.device_id);
    page->on_device_appeared(std::move(device));
  }
}

bool on_bridge_sighting(CoreSession& s, const std::string& device_id, const tcp::endpoint& addr, Origin origin) {
  auto roster = s.roster_snapshot();
  if (!roster) return false;
  if (!s.check_same_account_device(device_id)) return false;
  std::optional<CertBody> cert;
  for (const auto& c : *roster)
    if (auto b = CertBody::from_cbor(c.body); b && encoding::to_hex(crypto::sha256(b->did)) == device_id) {
      cert = std::move(*b);
      break;
    }
  if (!cert) return false;
  NearbyDevice d;
  d.device_id = device_id;
  d.display_name = cert->name.empty() ? device_id.substr(0, 8) : cert->name;
  d.device_type = cert->type.empty() ? "unknown" : cert->type;
  d.control_addr = socket_addr_text(addr);
  on_lan_sighting(s, std::move(d), std::nullopt, origin);
  return true;
}

void on_announce_lost(CoreSession& s, const std::string& id) {
  const std::optional<std::string> real = s.nearby_lan().dark_alias(id);
  if (!real) {
    if (!trusted(s, id)) {
      on_lan_lost(s, id);
      return;
    }
    s.nearby_lan().forget_lan_candidates(id);
    s.profile_gossip().forget_gossiped_peer(id);
    if (s.peers().pairing(id)) lower_announced_lane(s, id);
    return;
  }
  // A dark alias is as unauthenticated as any announce: its silence ends
  // only what an announce raised, never presence a signed advert or a
  // verified wire holds (a sibling that turned visible keeps both).
  if (trusted(s, *real) || held_by_proof(s, *real)) {
    s.nearby_lan().forget_dark_alias(id);
    return;
  }
  on_lan_lost(s, id);
}

void on_lan_lost(CoreSession& s, const std::string& id) {
  const auto loss = s.nearby_lan().lose_lan_id(id);
  if (loss.still_aliased) return;
  const std::string& device_id = loss.device_id;
  if (auto h = hooks_of(s)) h->forget_addrs(device_id);
  s.nearby_lan().forget_lan_candidates(device_id);
  s.profile_gossip().forget_gossiped_peer(device_id);
  s.clipboard_lost(device_id);
  friend_lan_mirror::forget_device(s, device_id);

  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto alias = reg.device_aliases.find(device_id);
    if (alias != reg.device_aliases.end()) {
      const std::string key = alias->second;
      LaneMarks marks = reg.lane_marks(key);
      const auto& b = marks[idx(PresenceLane::Beacon)];
      const bool fresh = b.since && now - *b.since <= kBeaconFreshMs;
      if (marks[idx(PresenceLane::Lan)].up) {
        reg.set_lane(key, PresenceLane::Lan, false, now, "lan lost");
        reg.touch_lane(key, PresenceLane::Lan, now, "hint clock runs from the loss");
      }
      if (marks[idx(PresenceLane::Beacon)].up && !fresh)
        reg.set_lane(key, PresenceLane::Beacon, false, now, "beacon stale at lan loss");
      marks = reg.lane_marks(key);
      const bool wire = marks[idx(PresenceLane::Wire)].up;
      if (auto* row = reg.find(key)) {
        const UnifiedDevice before = *row;
        UnifiedRegistry::apply_flags(*row, UnifiedRegistry::flags_of(marks));
        if (!wire && !fresh) {
          row->ble_addr.reset();
          row->rssi.reset();
        }
        if (!wire)
          row->link_state = (row->on_lan || row->on_ble || row->on_server) ? UnifiedLinkState::Reachable
                                                                           : UnifiedLinkState::Offline;
        const bool keep =
            row->on_server || row->paired || row->same_account || row->friend_account_id || wire || fresh;
        if (keep) {
          if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
        } else {
          unified_changes::append(batch, reg.remove_entry(key, now));
        }
      }
    }
  }
  s.unified_hub->emit(std::move(batch));
  // The page hears a loss only of a device it was told had appeared.
  if (!s.nearby_lan().take_shown(device_id)) return;
  if (auto page = page_listener(s)) page->on_device_lost(device_id);
}

}  // namespace pn::sightings

namespace pn::unified::friend_row {

void friend_lan_advert(CoreSession& s, const std::string& account_id, const std::string& control_addr) {
  if (auto ids = s.identity_ids(); ids && ids->account_id == account_id) return;
  std::optional<std::string> name;
  {
    auto c = s.contact_store.lock();
    if (auto rec = contact_store::get(c->fields, account_id); rec && !rec->handle.empty()) name = rec->handle;
  }
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    if (reg.friend_rows(account_id, {}).empty()) {
      const std::string key = "friend:" + account_id;
      if (reg.contains(key) || reg.may_create_row()) {
        const bool created = !reg.contains(key);
        const LaneFlags f = reg.set_lane(key, PresenceLane::Lan, true, now, "friend lan advert");
        if (created) reg.rows.emplace(key, new_unified_device(key));
        auto& row = reg.expect(key);
        const UnifiedDevice before = row;
        if (row.tier == UnifiedTier::Stranger) row.tier = UnifiedTier::Friend;
        row.friend_account_id = account_id;
        UnifiedRegistry::apply_flags(row, f);
        if (sightings::usable_lan_addr(control_addr)) row.lan_control_addr = control_addr;
        offer_display_name(row, name, kNameFromFriend);
        if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
          row.link_state = UnifiedLinkState::Reachable;
        if (created)
          batch.push_back(UnifiedChange::appeared(row));
        else if (!(row == before))
          batch.push_back(UnifiedChange::updated(row));
      }
    }
  }
  s.unified_hub->emit(std::move(batch));
}

void friend_lan_lost(CoreSession& s, const std::string& account_id) {
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    UnifiedRegistry& reg = *g;
    const std::string key = "friend:" + account_id;
    if (reg.contains(key)) unified_changes::append(batch, reg.clear_friend_channel(key, PresenceLane::Lan, now));
  }
  s.unified_hub->emit(std::move(batch));
}

}  // namespace pn::unified::friend_row
