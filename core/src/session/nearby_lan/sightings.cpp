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
#include "session/nearby_lan/sightings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/profile_gossip/gossip.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/pair_state/lines.hpp"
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

// A verified contact this recent still vouches for its address: an announce
// from there shows the device without checking its pin again.
constexpr std::int64_t kProofFreshMs = 60'000;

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

// The pin check of a paired device at an announced address; what it proves
// becomes the device's verified address and shows its row there.
asio::awaitable<void> prove_paired_at(std::weak_ptr<LanSightings> weak, std::string device_id, tcp::endpoint at,
                                      std::string tls_fp_hex, std::shared_ptr<PinProver> prover) {
  const tcp::endpoint data(at.address(), 53317);
  auto check = prover->proves(data, std::move(tls_fp_hex));
  const bool proven = co_await std::move(check);
  if (auto self = weak.lock()) self->paired_proof_ended(device_id, at, proven);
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

bool needs_refeed(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const NearbyDevice& held) {
  auto ep = parse_control_addr(held.control_addr);
  return ep && !row_on_lan_at(rows, device_id, *ep);
}

LanSightings::LanSightings(SightingsParts parts) : p_(std::move(parts)) {}

void LanSightings::start() { stopped_.store(false); }
void LanSightings::async_stop() { stopped_.store(true); }

void LanSightings::paired_proof_ended(const std::string& device_id, const tcp::endpoint& at, bool proven) {
  p_.nearby->end_pin_proof(device_id + "@" + at.address().to_string());
  if (!proven) {
    pn::log::info(log_targets::svc_discovery, {{"peer", device_id.substr(0, 16)}, {"addr", at.address().to_string()}},
                  "a paired device's announce named an address where its pinned certificate does not answer — "
                  "its row keeps the address it last proved itself at");
    return;
  }
  const tcp::endpoint control(at.address(), kPairingLanPort);
  if (auto h = p_.nearby->pairing_addrs()) h->record_verified_addr(device_id, control);
  raise_paired_row(device_id, control, p_.clock->unix_now_ms());
  p_.peers.addresses->remember_lan_address(device_id, at.address(), p_.clock->unix_now_ms());
}

// When the held address was proven, on the wall clock.
std::optional<std::int64_t> LanSightings::proven_unix_ms(nearby::PairingAddrs& h, const std::string& device_id) {
  auto since = h.verified_since_ms(device_id);
  if (!since) return std::nullopt;
  const std::int64_t age = std::max<std::int64_t>(p_.clock->monotonic_ms() - *since, 0);
  return p_.clock->unix_now_ms() - age;
}

// The device proved itself at another address than `at`: its held verified
// address, or the address book's last entry for it.
bool LanSightings::proven_elsewhere(nearby::PairingAddrs& h, const std::string& device_id,
                                    const tcp::endpoint& at) {
  if (auto held = h.verified_addr(device_id); held && h.verified_since_ms(device_id))
    return held->address() != at.address();
  if (!p_.peers.addresses->book_accepts(device_id)) return false;
  if (auto last = p_.book->last_entry(device_id)) return last->ip != at.address();
  return false;
}

// A pairing record or another, not retired device of this account.
bool LanSightings::trusted(const std::string& device_id) {
  if (device_id.empty()) return false;
  if (p_.peers.keys->pairing(device_id)) return true;
  return p_.peers.relations->check_own_device(device_id).has_value();
}

// The device's account advert is live, or a verified wire is up to it.
bool LanSightings::held_by_proof(const std::string& device_id) {
  if (p_.links->advert_live(device_id)) return true;
  auto g = p_.hub->registry.lock();
  auto alias = g->device_aliases.find(device_id);
  return alias != g->device_aliases.end() && g->lane_marks(alias->second)[idx(PresenceLane::Wire)].up;
}

// A paired device's row, built from the pairing record (name, key, trust),
// online on the LAN at the address it proved itself at, and when.
void LanSightings::raise_paired_row(const std::string& device_id, const tcp::endpoint& proven,
                                    std::optional<std::int64_t> proven_ms) {
  const std::string addr_text = socket_addr_text(proven);
  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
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
  p_.hub->emit(std::move(batch));
}

// A paired device's announce from `announced`: online there at once when it
// proved itself there not long ago, else once its pin answers there.
void LanSightings::show_paired_row(const std::string& device_id, const std::string& announced, bool make_row) {
  if (make_row) p_.links->merge_device_rows(device_id);
  auto h = p_.nearby->pairing_addrs();
  const auto at = parse_control_addr(announced);
  if (!h || !at || unroutable_class(at->address())) return;
  const auto held = h->verified_addr(device_id);
  const auto since = h->verified_since_ms(device_id);
  if (held && since && held->address() == at->address() && p_.clock->monotonic_ms() - *since < kProofFreshMs) {
    raise_paired_row(device_id, *held, proven_unix_ms(*h, device_id));
    return;
  }
  auto record = p_.peers.keys->pairing(device_id);
  if (!record || stopped_.load() ||
      !p_.nearby->claim_pin_proof(device_id + "@" + at->address().to_string(), p_.clock->monotonic_ms()))
    return;
  auto prover = p_.nearby->pin_prover();
  if (!prover) prover = std::make_shared<PinnedTlsProver>(p_.followers->executor(), p_.clock);
  p_.followers->spawn(
      prove_paired_at(weak_from_this(), device_id, *at, encoding::to_hex(record->peer_tls_cert_fp), std::move(prover)));
}

// The announce's silence: the LAN lane it raised goes down, unless a signed
// advert or a verified wire holds the device there. No address is evicted.
void LanSightings::lower_announced_lane(const std::string& device_id) {
  if (held_by_proof(device_id)) return;
  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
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
  p_.hub->emit(std::move(batch));
}

std::vector<tcp::endpoint> LanSightings::lan_candidates(const std::string& device_id) {
  return p_.nearby->lan_candidates(device_id);
}

void LanSightings::on_paired_heard_again(const std::string& device_id) {
  if (!p_.peers.keys->pairing(device_id)) return;
  {
    auto g = p_.hub->registry.lock();
    auto alias = g->device_aliases.find(device_id);
    const auto* row = alias != g->device_aliases.end() ? g->get(alias->second) : nullptr;
    // On the LAN unproven (raised while it was a stranger's announce): its
    // next announce proves it, or shows it where it proved itself.
    if (row && row->on_lan && row->lan_proven_ms) return;
  }
  for (const auto& at : lan_candidates(device_id)) show_paired_row(device_id, socket_addr_text(at), false);
}

void LanSightings::on_announce_silent_at(const std::string& device_id, const std::string& control_addr) {
  if (!p_.peers.keys->pairing(device_id)) return;
  const auto at = parse_control_addr(control_addr);
  if (!at) return;
  {
    auto g = p_.hub->registry.lock();
    auto alias = g->device_aliases.find(device_id);
    const auto* row = alias != g->device_aliases.end() ? g->get(alias->second) : nullptr;
    if (!row || !row->on_lan || !row->lan_control_addr) return;
    const auto shown = parse_control_addr(*row->lan_control_addr);
    if (!shown || shown->address() != at->address()) return;
  }
  pn::log::debug(log_targets::svc_discovery, {{"peer", device_id.substr(0, 16)}, {"addr", control_addr}},
                 "a paired device fell silent where it proved itself — whoever still names it elsewhere proves "
                 "nothing, its row leaves the LAN");
  lower_announced_lane(device_id);
}

void LanSightings::on_announce_elsewhere(const NearbyDevice& device) {
  const auto ep = parse_control_addr(device.control_addr);
  if (!ep || unroutable_class(ep->address()) || !trusted(device.device_id)) return;
  p_.nearby->record_candidate(device.device_id, *ep, false);
  // The paired device may be there: its pin says whether.
  if (p_.peers.keys->pairing(device.device_id)) show_paired_row(device.device_id, device.control_addr);
}

void LanSightings::on_heard_again_at(const std::string& device_id, const std::string& control_addr) {
  const auto ep = parse_control_addr(control_addr);
  if (!ep || unroutable_class(ep->address()) || !trusted(device_id)) return;
  p_.nearby->record_candidate(device_id, *ep, false);
}

void LanSightings::on_lan_sighting(NearbyDevice device, std::optional<std::string> account_id, Origin origin) {
  const auto ep = parse_control_addr(device.control_addr);
  const bool is_trusted = trusted(device.device_id);
  const auto own_account = p_.accounts->own_account_id();
  const bool own_account_sighting = account_id && own_account && *own_account == *account_id;

  // Address learning.
  if (ep && !device.device_id.empty()) {
    if (origin == Origin::Announce) {
      if (!unroutable_class(ep->address())) p_.nearby->record_candidate(device.device_id, *ep, own_account_sighting);
    } else if (auto h = p_.nearby->pairing_addrs()) {
      const bool vouched = p_.peers.relations->account_of_device(device.device_id).has_value() || is_trusted;
      // A signed advert is bound to no address: it does not move a device
      // that proved itself elsewhere (a replay from another address).
      const bool moved = origin == Origin::AccountAdvert && proven_elsewhere(*h, device.device_id, *ep);
      if (vouched && !moved && (origin == Origin::InboundContact || !unroutable_class(ep->address())))
        h->record_verified_addr(device.device_id, *ep);
      else if (!unroutable_class(ep->address()))
        h->record_candidate_addr(device.device_id, *ep);
    }
  }
  // A notice still owed to this device goes out now that it is seen.
  if (!device.device_id.empty())
    p_.pair_state->deliver_notices(device.device_id,
                                   ep ? std::optional(tcp::endpoint(ep->address(), kPairingLanPort)) : std::nullopt);
  // A sibling met here is greeted once until it is lost again: a rotation
  // either side missed heals first, then the two exchange profiles. The
  // greeting proves the device before it trusts anything it says.
  if (!device.device_id.empty()) p_.gossip->gossip_once_with_peer(device.device_id);
  if (origin == Origin::Announce && is_trusted) {
    pn::log::debug(log_targets::svc_discovery, {{"peer", device.device_id.substr(0, 8)}, {"addr", device.control_addr}},
                   "an announce named a trusted device — its address is kept only as a dial candidate the pin "
                   "must confirm; the device's row and verified address stay as they are");
    // Announces are how a paired nearby device shows it is back. Its parked
    // send is retried: the retry proves the pairing before it sends, so a
    // forged announce costs one failed dial and the send is parked again.
    if (p_.peers.keys->pairing(device.device_id)) {
      show_paired_row(device.device_id, device.control_addr);
      p_.followers->resume_parked_send(device.device_id);
    }
    return;
  }

  // Row facts (an announce of an untrusted device has none to offer).
  const bool paired = origin != Origin::Announce && p_.peers.keys->pairing(device.device_id).has_value();
  const bool same_account =
      origin != Origin::Announce && p_.peers.relations->check_own_device(device.device_id).has_value();
  std::optional<tcp::endpoint> held;
  std::optional<std::int64_t> proven_ms;
  if (origin != Origin::Announce)
    if (auto h = p_.nearby->pairing_addrs()) {
      held = h->verified_addr(device.device_id);
      proven_ms = proven_unix_ms(*h, device.device_id);
    }
  std::string addr_text = held ? socket_addr_text(*held) : device.control_addr;
  // A signed advert from elsewhere leaves the row at the address the device
  // last answered on, as the address book kept it.
  if (!held && origin == Origin::AccountAdvert && ep && p_.peers.addresses->book_accepts(device.device_id))
    if (auto last = p_.book->last_entry(device.device_id); last && last->ip != ep->address()) {
      addr_text = socket_addr_text(tcp::endpoint(last->ip, kPairingLanPort));
      proven_ms = last->ts;
    }

  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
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
  p_.hub->emit(std::move(batch));

  // The address book keeps only addresses the device answered on. A signed
  // advert is bound to no address (a replay from elsewhere verifies too), so
  // its address enters the book once a key exchange verified there.
  if (origin == Origin::InboundContact && ep) {
    p_.peers.addresses->remember_lan_address(device.device_id, ep->address(), p_.clock->unix_now_ms());
  } else if (held && origin != Origin::AccountAdvert && !same_account) {
    p_.peers.addresses->remember_lan_address(device.device_id, held->address(),
                                                              p_.clock->unix_now_ms());
  }
  p_.nearby->notify_device_seen();
  // A send parked while the peer was away is retried now that it is back.
  if (paired) p_.followers->resume_parked_send(device.device_id);
  // A sibling that appeared after the last copy gets that clip now.
  if (same_account) p_.followers->clipboard_sighted(device.device_id);

  // Friend recognition.
  if (account_id && !own_account_sighting) {
    std::vector<std::string> known = p_.accounts->friend_devices_of(*account_id);
    const bool listed = std::find(known.begin(), known.end(), device.device_id) != known.end();
    const bool proven = listed || device_belongs_to_account(*account_id, device.device_id);
    if (proven) {
      if (!listed) known.push_back(device.device_id);
      pn::log::debug(kFriendsTarget, {{"account", account_id->substr(0, 8)}},
                     "friend recognised on LAN with no server call (rotating advert tag)");
      UnifiedChanges rows;
      {
        const std::int64_t now = p_.clock->monotonic_ms();
        auto g = p_.hub->registry.lock();
        rows = g->set_friend_devices(*account_id, known, now);
        auto alias = g->device_aliases.find(device.device_id);
        if (alias != g->device_aliases.end())
          if (auto* row = g->find(alias->second)) {
            const UnifiedDevice before = *row;
            g->apply_friend_tier(*row);
            if (!(*row == before)) rows.push_back(UnifiedChange::updated(*row));
          }
      }
      p_.hub->emit(std::move(rows));
    } else {
      pn::log::debug(kFriendsTarget,
                     {{"account", account_id->substr(0, 8)}, {"cache_cold", known.empty() ? "true" : "false"}},
                     "friend LAN tag matched but the sighted device is neither in its ACL-filtered set nor proven to "
                     "belong to it — no device row, ACCOUNT-level presence only");
    }
    record_friend_sighting(*account_id, device);
  }

  if (auto page = p_.nearby->page_listener()) {
    p_.nearby->note_shown(device.device_id);
    page->on_device_appeared(std::move(device));
  }
}

bool LanSightings::on_bridge_sighting(const std::string& device_id, const tcp::endpoint& addr, Origin origin) {
  auto roster = p_.accounts->roster();
  if (!roster) return false;
  if (!p_.peers.relations->check_own_device(device_id)) return false;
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
  on_lan_sighting(std::move(d), std::nullopt, origin);
  return true;
}

void LanSightings::on_announce_lost(const std::string& id) {
  const std::optional<std::string> real = p_.nearby->dark_alias(id);
  if (!real) {
    if (!trusted(id)) {
      on_lan_lost(id);
      return;
    }
    p_.nearby->forget_lan_candidates(id);
    p_.gossip->forget_gossiped_peer(id);
    if (p_.peers.keys->pairing(id)) lower_announced_lane(id);
    return;
  }
  // A dark alias is as unauthenticated as any announce: its silence ends
  // only what an announce raised, never presence a signed advert or a
  // verified wire holds (a sibling that turned visible keeps both).
  if (trusted(*real) || held_by_proof(*real)) {
    p_.nearby->forget_dark_alias(id);
    return;
  }
  on_lan_lost(id);
}

void LanSightings::on_lan_lost(const std::string& id) {
  const auto loss = p_.nearby->lose_lan_id(id);
  if (loss.still_aliased) return;
  const std::string& device_id = loss.device_id;
  if (auto h = p_.nearby->pairing_addrs()) h->forget_addrs(device_id);
  p_.nearby->forget_lan_candidates(device_id);
  p_.gossip->forget_gossiped_peer(device_id);
  p_.followers->clipboard_lost(device_id);
  forget_friend_device(device_id);

  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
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
          row->link_state =
              (row->on_lan || row->on_ble || row->on_server) ? UnifiedLinkState::Reachable : UnifiedLinkState::Offline;
        const bool keep = row->on_server || row->paired || row->same_account || row->friend_account_id || wire || fresh;
        if (keep) {
          if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
        } else {
          unified_changes::append(batch, reg.remove_entry(key, now));
        }
      }
    }
  }
  p_.hub->emit(std::move(batch));
  // The page hears a loss only of a device it was told had appeared.
  if (!p_.nearby->take_shown(device_id)) return;
  if (auto page = p_.nearby->page_listener()) page->on_device_lost(device_id);
}

void LanSightings::friend_lan_advert(const std::string& account_id, const std::string& control_addr) {
  if (auto own = p_.accounts->own_account_id(); own && *own == account_id) return;
  const std::optional<std::string> name = p_.accounts->contact_handle(account_id);
  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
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
        if (usable_lan_addr(control_addr)) row.lan_control_addr = control_addr;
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
  p_.hub->emit(std::move(batch));
}

void LanSightings::friend_lan_lost(const std::string& account_id) {
  UnifiedChanges batch;
  {
    const std::int64_t now = p_.clock->monotonic_ms();
    auto g = p_.hub->registry.lock();
    UnifiedRegistry& reg = *g;
    const std::string key = "friend:" + account_id;
    if (reg.contains(key)) unified_changes::append(batch, reg.clear_friend_channel(key, PresenceLane::Lan, now));
  }
  p_.hub->emit(std::move(batch));
}

bool LanSightings::device_belongs_to_account(const std::string& account_id, const std::string& device_id) {
  if (auto own = p_.accounts->own_account_id(); own && *own == account_id) return true;
  const auto listed = p_.accounts->friend_devices_of(account_id);
  if (std::find(listed.begin(), listed.end(), device_id) != listed.end()) return true;
  auto acc = p_.peers.relations->account_of_device(device_id);
  return acc && *acc == account_id;
}

// ---- the friend LAN mirror: the last friend sightings, which keep a friend's
// account present on the LAN and are fed into the intake again while the
// unified list does not show them.

void LanSightings::record_friend_sighting(const std::string& account_id, const NearbyDevice& device) {
  p_.nearby->record_friend_sighting(account_id, device);
  friend_lan_advert(account_id, device.control_addr);
}

void LanSightings::forget_friend_device(const std::string& device_id) {
  if (auto account = p_.nearby->forget_friend_sighting(device_id)) friend_lan_lost(*account);
}

void LanSightings::forget_friend_sightings() {
  const auto forgotten = p_.nearby->forget_friend_sightings();
  for (const auto& a : forgotten.accounts) friend_lan_lost(a);
  for (const auto& id : forgotten.rows_made) on_lan_lost(id);
}

void LanSightings::refeed_pass() {
  if (!p_.nearby->scan_running()) {
    forget_friend_sightings();
    return;
  }
  const auto own = p_.accounts->own_account_id();
  for (const auto& [id, entry] : p_.nearby->friend_sightings()) {
    const std::string& account = entry.account_id;
    if (own && *own == account) continue;
    if (!p_.accounts->is_friend(account)) {
      forget_friend_device(id);
      if (entry.row_made) on_lan_lost(id);
    }
  }
  const auto rows = p_.links->unified_rows();
  std::vector<std::pair<std::string, FriendLanSighting>> due;
  for (auto& [id, e] : p_.nearby->friend_sightings())
    if (needs_refeed(rows, id, e.sighting)) due.emplace_back(id, std::move(e));
  for (auto& [id, e] : due) {
    if (device_belongs_to_account(e.account_id, id)) {
      on_lan_sighting(e.sighting, e.account_id, Origin::Refeed);
      p_.nearby->mark_friend_row_made(id);
    } else {
      friend_lan_advert(e.account_id, e.sighting.control_addr);
    }
  }
}

}  // namespace pn::sightings
