/*
 * Decides which key seals a peer's control connection, which salt context enters the frame key,
 * and where the state's counter and receive window start. sealed_transport_for_peer() runs the
 * path: lane_for_peer() picks key and ordering value, seal_context() finds or builds the state,
 * and the transport wraps the connection. Salts arrive through accept_salt_advert() or
 * salt_for_peer() and count when a state is next asked for; states in use keep their frame key.
 * Where locks nest, sessions_ comes before session_ctx_, and salts_ before advert_half_ before
 * advert_fresh_.
 */
#include "services/control/service.hpp"

#include <algorithm>

#include "control_seal/transport.hpp"
#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/wire/key.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::control {

namespace {

using Validity = SealLaneSource::Validity;

// Only filters; which admitted lane wins is settled by the order of lanes_of(). For a peer with a
// cert link and a quick-share record, class 0 gets the cert link, class 1 the quick share and
// class 2 nothing.
bool class_admits(int lane_class, SealLane::Kind kind) {
  switch (lane_class) {
    case 0: return kind == SealLane::Kind::Pairing || kind == SealLane::Kind::CertLink;
    case 1:
    case 3: return kind == SealLane::Kind::Pairing || kind == SealLane::Kind::QuickShare;
    case 2: return kind == SealLane::Kind::Pairing;
    case 4: return true;
    default: return false;
  }
}

// Lets the session cache recognise a seal key without keeping a copy of it. The label separates
// this hash from other uses of SHA-256 over the same key.
crypto::Digest32 ctx_fingerprint(std::span<const std::uint8_t, 32> key) {
  crypto::SecretBytes buf(kCtxFingerprintLabel.begin(), kCtxFingerprintLabel.end());
  buf.insert(buf.end(), key.begin(), key.end());
  return crypto::sha256(crypto::ByteView(buf.data(), buf.size()));
}

// Unsigned byte order; a proper prefix sorts first.
bool greater(crypto::ByteView a, crypto::ByteView b) {
  // The ranges are passed swapped: b sorting before a means a is greater. Equal strings give
  // false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// The two ends compare the same pair from opposite sides and so get opposite values: if this
// device's key starts with 05 and the peer's with 03, this side is 1 and the peer is 0.
std::uint8_t direction_of(const crypto::PublicKey32& own, const crypto::PublicKey32& peer) {
  return greater(own, peer) ? 1 : 0;
}

SealLane pairing_lane(SealLane::Kind kind, const PairingLaneKeys& keys) {
  return SealLane{kind, keys.pairing_key, keys.peer_device_pub, std::nullopt};
}

}  // namespace

std::optional<CertLinkKeys> take_peer_state_value(const SealLane& lane) {
  if (lane.kind != SealLane::Kind::CertLink) return std::nullopt;
  return lane.cert_link;
}

// The variable-length salt comes last, after fields of fixed size, so no two different inputs run
// together into the same bytes.
crypto::Digest32 salt_advert_mac(std::span<const std::uint8_t, 32> lane_key, const crypto::PublicKey32& sender_ordering,
                                 std::uint64_t fresh, crypto::ByteView salt) {
  std::array<std::uint8_t, 8> be{};
  // Big-endian, whatever the host's byte order: a stamp of 0x0102 gives six zero bytes, then 01
  // and 02.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(fresh >> (56 - 8 * i));
  return crypto::hmac_sha256(lane_key, {crypto::as_bytes(kSaltAdvertLabel), sender_ordering, be, salt});
}

}  // namespace pn::control

namespace pn::control_seal {

// The MAC covers the sender's own ordering value, so the receiver has to verify with the sender's
// public key, which it holds as the lane's peer key.
control::SealSaltAdv make_salt_advert(crypto::ByteView salt, const crypto::PublicKey32& own_ordering,
                                      std::span<const std::uint8_t, 32> lane_key, std::uint64_t time_ms) {
  const auto mac = control::salt_advert_mac(lane_key, own_ordering, time_ms, salt);
  return control::SealSaltAdv{encoding::to_hex(salt), encoding::to_hex(mac), time_ms};
}

bool verify_salt_advert_mac(std::span<const std::uint8_t, 32> lane_key, const crypto::PublicKey32& sender_ordering,
                            crypto::ByteView salt, std::uint64_t fresh, crypto::ByteView mac) {
  const auto expected = control::salt_advert_mac(lane_key, sender_ordering, fresh, salt);
  // The size is checked first because the caller may pass raw bytes of any length; the contents
  // are then compared in constant time.
  return mac.size() == expected.size() && crypto::ct_equal(mac, expected);
}

}  // namespace pn::control_seal

namespace pn {

using control::SealLane;
using control::SealLaneSource;

// The floor book must be owned by a shared_ptr, since its sinks and counters refer back to it
// through weak_from_this().
ControlService::ControlService(std::shared_ptr<Clock> clock, control::BootSealSalt boot_salt,
                               std::shared_ptr<SealLaneSource> lanes, std::shared_ptr<control::SealFloorStore> floors)
    : clock_(std::move(clock)),
      boot_salt_(boot_salt),
      lanes_(std::move(lanes)),
      floors_(std::make_shared<control::FloorBook>(std::move(floors))) {}

// The order of the result is the order of preference: pairing then cert link, or without a pairing
// cert link then quick share. pick_lane() takes the first admitted entry and salt_context() looks
// at the front, so a reordering changes which keys and salts are used.
std::vector<SealLane> ControlService::lanes_of(std::string_view peer_id, SealLaneSource::Validity quick_share) {
  std::vector<SealLane> out;
  const auto pairing = lanes_->pairing_record(peer_id);
  std::optional<control::PairingLaneKeys> quick;
  // A quick-share record is looked up only when there is no pairing, so the two never appear in
  // one list.
  if (!pairing) quick = lanes_->quick_share_record(peer_id, quick_share);
  std::optional<SealLane> cert;
  {
    auto links = cert_links_.lock();
    if (auto it = links->find(peer_id); it != links->end())
      cert = SealLane{SealLane::Kind::CertLink, it->second.seal_key, it->second.peer_ordering, it->second};
  }
  if (pairing) {
    out.push_back(control::pairing_lane(SealLane::Kind::Pairing, *pairing));
    if (cert) out.push_back(std::move(*cert));
  } else {
    if (cert) out.push_back(std::move(*cert));
    if (quick) out.push_back(control::pairing_lane(SealLane::Kind::QuickShare, *quick));
  }
  return out;
}

std::optional<SealLane> ControlService::pick_lane(std::string_view peer_id, int lane_class) {
  if (lane_class < 0 || lane_class >= control::kLaneClassCount) return std::nullopt;
  // Classes 1 and 3 admit the same lane kinds and differ here: class 3, like class 4, also takes a
  // quick-share record outside its validity time.
  const auto validity = lane_class >= 3 ? SealLaneSource::Validity::AnyTime : SealLaneSource::Validity::ValidNow;
  for (auto& lane : lanes_of(peer_id, validity))
    if (control::class_admits(lane_class, lane.kind)) return std::move(lane);
  return std::nullopt;
}

// The caller's default key and ordering are used together or not at all; mixing a lane's key with
// the default ordering could give the wrong direction.
control::LaneChoice ControlService::lane_for_peer(std::string_view peer_id, std::span<const std::uint8_t, 32> default_key,
                                                  const crypto::PublicKey32& default_ordering) {
  if (auto lane = pick_lane(peer_id, 4)) return {lane->seal_key, lane->ordering};
  return {crypto::SecretKey32(default_key), default_ordering};
}

// Returns a copy, so the lock is not held while a key is derived. A peer without a salt gets an
// empty context, which is a valid input and not an error.
crypto::Bytes ControlService::salt_copy(std::string_view peer_id) {
  auto salts = salts_.lock();
  auto it = salts->find(peer_id);
  return it == salts->end() ? crypto::Bytes{} : it->second;
}

// Sealing and lane_opening_frame() both take a lane's context from here, so they derive the same
// frame key. A cert link uses the empty context even when a salt is stored for the peer.
crypto::Bytes ControlService::salt_context_for_lane(std::string_view peer_id, const SealLane& lane) {
  if (lane.kind == SealLane::Kind::CertLink) return {};
  return salt_copy(peer_id);
}

// The second member tells whether the key belongs to one of the peer's lanes; seal_context() uses
// it to decide if the receive floor must outlive the process.
ControlService::SaltContext ControlService::salt_context(std::string_view peer_id,
                                                         std::span<const std::uint8_t, 32> seal_key) {
  const auto lanes = lanes_of(peer_id, SealLaneSource::Validity::ValidNow);
  for (const auto& lane : lanes)
    if (crypto::ct_equal(lane.seal_key, seal_key)) return {salt_context_for_lane(peer_id, lane), true};
  // A key of no lane (a session key): salted unless the peer's first lane is a pairing.
  if (lanes.empty() || lanes.front().kind != SealLane::Kind::Pairing) return {salt_copy(peer_id), false};
  // A session key for a paired peer gets the empty context and does not count as a lane key.
  return {};
}

// The context is this boot salt alone or joined with the peer's half on either side, so the salt
// is searched for and not compared at a fixed place. An empty context is not bound to the run.
bool ControlService::run_bound(crypto::ByteView context) const {
  return std::search(context.begin(), context.end(), boot_salt_.begin(), boot_salt_.end()) != context.end();
}

// One counter serves all of a peer's states, across key and salt changes. forget_peer() leaves it
// in place, so a peer that comes back continues above the values already used.
control_seal::SendCounter ControlService::counter_for(std::string_view peer_id) {
  // Held until the new counter is stored, so two callers cannot each create one for the same peer
  // and seal with overlapping values.
  auto counters = send_counters_.lock();
  auto it = counters->find(peer_id);
  if (it != counters->end()) return it->second;
  // A new peer's counter starts from the wall clock (2^16 values per ms), not
  // from 0: a pairing key sealed with an empty salt context gives the same
  // frame key in every run, and a counter restarting at 0 would repeat its
  // nonces. A clock stepped back is covered by the send floor, whichever is
  // larger. Peers accept any first counter.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->unix_now_ms(), 0));
  auto counter = floors_->new_send_counter(now << 16);
  counters->emplace(std::string(peer_id), counter);
  return counter;
}

// Returns the peer's cached state while key and context are both unchanged, so parallel
// connections share one counter and one receive window. A change in either builds a new state and
// replaces the cache entry; connections on the old one keep it through their own reference.
std::shared_ptr<control_seal::SealState> ControlService::seal_context(std::string_view peer_id,
                                                                      std::span<const std::uint8_t, 32> seal_key,
                                                                      const crypto::PublicKey32& own_ordering,
                                                                      const crypto::PublicKey32& peer_ordering) {
  auto [context, lane_key] = salt_context(peer_id, seal_key);
  const auto fingerprint = control::ctx_fingerprint(seal_key);

  std::shared_ptr<control_seal::SealState> state;
  {
    // Both locks stay held through the build, so concurrent callers with the same key get one
    // state, and a state is never cached beside the record of another key.
    auto sessions = sessions_.lock();
    auto ctx = session_ctx_.lock();
    auto s = sessions->find(peer_id);
    auto c = ctx->find(peer_id);
    if (s != sessions->end() && c != ctx->end() && c->second.fingerprint == fingerprint && c->second.context == context)
      return s->second;

    // The window belongs to the frame key, not to this state: a state built
    // again for a key already used starts above what was accepted under it.
    // A lane key without this run's salt comes back in the next run, so its
    // floor goes to disk.
    auto frame_key = control_seal::derive_key(seal_key, context);
    const std::uint8_t direction = control::direction_of(own_ordering, peer_ordering);
    // The mark uses this device's own direction, so it names the stream received here.
    const auto mark = control::recv_mark_id(frame_key, direction);
    // A session key, or a context holding this run's boot salt, needs its floor only in memory.
    const bool durable = lane_key && !run_bound(context);
    control_seal::RecvFloor floor{floors_->recv_mark(mark), floors_->sink(mark, durable)};
    state = std::make_shared<control_seal::SealState>(std::move(frame_key), direction, counter_for(peer_id),
                                                      std::move(floor));
    (*sessions)[std::string(peer_id)] = state;
    (*ctx)[std::string(peer_id)] = CtxRecord{fingerprint, std::move(context)};
  }
  // The cache above knows just the newest state, but older connections may still run on earlier
  // ones. This list of weak handles lets armed_in_use() find them all without keeping any alive.
  auto states = peer_states_.lock();
  auto& list = (*states)[std::string(peer_id)];
  std::erase_if(list, [](const std::weak_ptr<control_seal::SealState>& w) { return w.expired(); });
  list.push_back(state);
  return state;
}

ControlTransportHandle ControlService::sealed_transport_for_peer(std::string_view peer_id, ControlTransportHandle inner,
                                                                 std::span<const std::uint8_t, 32> default_key,
                                                                 const crypto::PublicKey32& default_ordering,
                                                                 const crypto::PublicKey32& own_ordering) {
  // From here on the lane's ordering value stands for the peer; the direction follows from it and
  // own_ordering.
  const auto lane = lane_for_peer(peer_id, default_key, default_ordering);
  auto state = seal_context(peer_id, lane.seal_key, own_ordering, lane.ordering);
  return std::make_shared<control_seal::SealedControlTransport>(control_seal::hex_prefix_or_unknown(peer_id),
                                                                std::move(inner), std::move(state));
}

// Finds the lane by trying each key in order of preference, and changes neither the cached states
// nor the receive floors. Without an own ordering value the direction cannot be checked, so
// nothing is tried.
std::optional<SealLane> ControlService::lane_opening_frame(std::string_view peer_id, crypto::ByteView frame) {
  const auto own = lanes_->own_ordering_value();
  if (!own) return std::nullopt;
  for (auto& lane : lanes_of(peer_id, SealLaneSource::Validity::ValidNow)) {
    const auto key = control_seal::derive_key(lane.seal_key, salt_context_for_lane(peer_id, lane));
    auto opened = control_seal::open_frame(key, frame);
    if (!opened) continue;
    // The opposite of direction_of() for this device. A frame this device sealed itself opens
    // under the same key but carries its own direction, so an echoed frame does not select a lane.
    const std::uint8_t peer_direction = control::greater(*own, lane.ordering) ? 0 : 1;
    if (opened->direction == peer_direction) return std::move(lane);
  }
  return std::nullopt;
}

// The first salt stays. As no advert half is recorded with it, accept_salt_advert() leaves it
// alone too, until forget_peer() clears it.
void ControlService::salt_for_peer(std::string_view peer_id, crypto::ByteView salt) {
  auto salts = salts_.lock();
  if (!salts->contains(peer_id)) salts->emplace(std::string(peer_id), crypto::Bytes(salt.begin(), salt.end()));
}

void ControlService::cert_link_keys_for(std::string_view peer_id, control::CertLinkKeys keys) {
  (*cert_links_.lock())[std::string(peer_id)] = std::move(keys);
}

// Affects later lane lookups; a state already built from these keys goes on working.
void ControlService::forget_cert_link_keys(std::string_view peer_id) {
  auto links = cert_links_.lock();
  if (auto it = links->find(peer_id); it != links->end()) links->erase(it);
}

// Drops the cached state and the salts, but not the send counter, receive floors, cert-link keys
// or the list of live states. Under a key used before, a rebuilt state therefore goes on from its
// old counters.
void ControlService::forget_peer(std::string_view peer_id) {
  {
    auto sessions = sessions_.lock();
    auto ctx = session_ctx_.lock();
    if (auto it = sessions->find(peer_id); it != sessions->end()) sessions->erase(it);
    if (auto it = ctx->find(peer_id); it != ctx->end()) ctx->erase(it);
  }
  // Taken in the same order as in accept_salt_advert(), since the reverse order could deadlock.
  // Clearing the three together keeps a new advert from being judged against leftovers.
  auto salts = salts_.lock();
  auto half = advert_half_.lock();
  auto fresh = advert_fresh_.lock();
  if (auto it = salts->find(peer_id); it != salts->end()) salts->erase(it);
  if (auto it = half->find(peer_id); it != half->end()) half->erase(it);
  if (auto it = fresh->find(peer_id); it != fresh->end()) fresh->erase(it);
}

bool ControlService::armed_in_use(std::string_view peer_id) {
  // Strong references are collected first, so the states stay alive while they are questioned
  // after the lock is released.
  std::vector<std::shared_ptr<control_seal::SealState>> live;
  {
    auto states = peer_states_.lock();
    auto it = states->find(peer_id);
    if (it == states->end()) return false;
    for (const auto& w : it->second)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Any connection of the peer counts, whichever key the cache holds now.
  for (const auto& s : live)
    if (s->users() > 0 && s->armed()) return true;
  return false;
}

// Sets only an upper bound: an old stamp passes here, and replay of a changed advert is caught by
// comparison with the last verified stamp. Zero counts as no stamp.
bool ControlService::advert_fresh(std::optional<std::uint64_t> fresh) const {
  if (!fresh || *fresh == 0) return false;
  const std::int64_t now = clock_->unix_now_ms();
  // A clock before 1970 counts as 0, since a negative value would turn into a huge unsigned one in
  // the cast.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + control::kAdvertMaxAheadMs;
  return *fresh <= limit;
}

// Works out the combined salt, decides whether the advert may replace what is stored, then writes
// it. A refused or repeated advert returns without changing any table. An accepted one changes the
// context, so the next seal_context() call builds a new state.
void ControlService::accept_salt_advert(std::string_view peer_id, std::optional<crypto::Bytes> salt,
                                        std::optional<crypto::Bytes> mac, std::optional<std::uint64_t> fresh,
                                        bool sealed) {
  // Without a peer half the context is this device's boot salt alone.
  crypto::Bytes combined(boot_salt_.begin(), boot_salt_.end());
  if (salt && !salt->empty()) {
    // Both devices write the same bytes: the two halves in ascending order.
    const bool peer_first = std::lexicographical_compare(salt->begin(), salt->end(), boot_salt_.begin(), boot_salt_.end());
    // If the peer's half starts with 01 and this one with 9f, both devices get 01 first, whichever
    // of them is computing.
    combined = peer_first ? crypto::concat(*salt, boot_salt_) : crypto::concat(boot_salt_, *salt);
  }

  // Held from the first check to the last write, so two adverts for one peer cannot both pass
  // against the same old values.
  auto salts = salts_.lock();
  auto half = advert_half_.lock();
  auto fresh_table = advert_fresh_.lock();
  const auto pairing = lanes_->pairing_record(peer_id);
  auto mac_checks = [&] {
    // The order matters: advert_fresh() is false for a missing stamp, so the later dereference of
    // fresh is reached only when there is one.
    return pairing && mac && advert_fresh(fresh) &&
           control_seal::verify_salt_advert_mac(pairing->pairing_key, pairing->peer_device_pub,
                                                salt ? crypto::ByteView(*salt) : crypto::ByteView{}, *fresh, *mac);
  };
  const std::string label = control_seal::hex_prefix_or_unknown(peer_id);

  bool checked = false;
  if (salts->contains(peer_id)) {
    auto h = half->find(peer_id);
    // Nothing to do when the salt did not come from an advert, when this advert brings none, or
    // when it repeats the stored half. A peer may thus resend its advert without disturbing
    // anything.
    if (h == half->end() || !salt || h->second == *salt) return;
    if (pairing) {
      auto last = fresh_table->find(peer_id);
      // The stamp must be strictly newer: after a verified 5000, another 5000 is refused and 5001
      // passes. mac_checks() comes first because it guarantees that fresh has a value.
      if (!mac_checks() || (last != fresh_table->end() && *fresh <= last->second)) {
        obs::metrics::increment(metric::kControlSealAdvertMacRejected);
        log::warn(control_seal::kLogTarget, {{"peer", label}},
                  "refused a changed seal-salt advert from a paired peer: its MAC or freshness does not verify");
        return;
      }
      checked = true;
    }
  } else if (salt && mac && pairing) {
    // For a first advert the result decides whether the stamp is recorded and whether the test for
    // an armed connection below applies.
    checked = mac_checks();
  }

  // A change nobody authenticated may not re-key a peer whose sealed
  // connection is armed and in use: the peer's boot salt is fixed for its
  // run, so a genuine change comes with a restart, which ends the connection.
  // An advert that came sealed on the peer's connection is the peer's.
  if (!checked && !sealed && armed_in_use(peer_id)) {
    obs::metrics::increment(metric::kControlSealUnauthenticatedSaltRefused);
    log::warn(control_seal::kLogTarget, {{"peer", label}},
              "refused an unauthenticated seal-salt change for a peer whose sealed connection is armed and in use");
    return;
  }

  (*salts)[std::string(peer_id)] = std::move(combined);
  (*half)[std::string(peer_id)] = salt ? std::move(*salt) : crypto::Bytes{};
  // Only a verified stamp is kept, because it becomes the bar that later adverts must exceed.
  if (checked) (*fresh_table)[std::string(peer_id)] = *fresh;
}

// Passes on whether the message came over the sealed connection, which can stand in for a MAC in
// the test for armed connections.
Status ControlService::accept_salt_advert(std::string_view peer_id, const ControlMessage& message) {
  const auto* advert = message.get_if<control::SealSaltAdv>();
  if (!advert) return fail(ErrorKind::Protocol, "seal-salt advert: a '{}' message is no advert", message.kind_name());
  return accept_salt_advert(peer_id, *advert, message.arrived_sealed());
}

Status ControlService::accept_salt_advert(std::string_view peer_id, const control::SealSaltAdv& advert, bool sealed) {
  // The exact length guarantees a half of kBootSaltLen bytes, and requiring lower case leaves one
  // spelling for each salt.
  if (!encoding::is_lower_hex(advert.salt, 2 * control::kBootSaltLen))
    return fail(ErrorKind::Protocol, "seal-salt advert: salt must be 32 lowercase-hex chars");
  std::optional<crypto::Bytes> mac;
  if (advert.mac) {
    if (!encoding::is_lower_hex(*advert.mac, 64))
      return fail(ErrorKind::Protocol, "seal-salt advert: mac must be 64 lowercase-hex chars");
    mac = encoding::from_hex(*advert.mac);
  }
  accept_salt_advert(peer_id, encoding::from_hex(advert.salt), std::move(mac), advert.fresh, sealed);
  // Success means the advert was well formed; one that was ignored or refused on its MAC,
  // freshness or an armed connection ends here too.
  return {};
}

// The copied pointers share ownership, so the states in the snapshot live at least as long as it
// does.
std::vector<std::pair<std::string, std::shared_ptr<control_seal::SealState>>> ControlService::sessions_snapshot() {
  auto sessions = sessions_.lock();
  return {sessions->begin(), sessions->end()};
}

std::map<std::string, crypto::Bytes> ControlService::salts_snapshot() {
  auto salts = salts_.lock();
  return {salts->begin(), salts->end()};
}

// Copies just the salt contexts and leaves out the key fingerprints stored beside them.
std::map<std::string, crypto::Bytes> ControlService::session_contexts_snapshot() {
  std::map<std::string, crypto::Bytes> out;
  auto ctx = session_ctx_.lock();
  for (const auto& [peer, rec] : *ctx) out.emplace(peer, rec.context);
  return out;
}

}  // namespace pn
