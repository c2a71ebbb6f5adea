/*
 * Keeps the live pairing state: running ceremonies, finished records, unpaired ids, notice keys,
 * lockouts, peer addresses and BLE handles, most of them in tables with a lock of their own. A
 * ceremony is registered under admission limits, commit_verified_record turns its result into a
 * stored record, and remove_pairing takes that record out and guards the id against a late commit.
 * Both then call persist_records, which writes a whole new file from the current tables. That
 * function takes the store lock first and the table locks after it, so callers let go of their
 * table locks before calling it. The load functions fill the tables from a file that was read
 * earlier. Listeners and hooks are copied out of their locks before they are called.
 */
#include "services/pairing/pairing_service.hpp"

#include <algorithm>

namespace pn {

PairingService::PairingService(std::shared_ptr<Clock> clock, std::shared_ptr<sm::PeerTransferTable> transfers)
    : clock_(std::move(clock)), transfers_(std::move(transfers)) {}

// Loaded records get no epoch, so remove_pairing does not refuse them as newer until they are
// paired again.
void PairingService::load_records(std::vector<PersistedRecord> loaded) {
  auto r = records.lock();
  for (auto& p : loaded) r->insert(p.peer_id, std::move(p.record));
}

void PairingService::load_lockouts(const std::vector<PersistedLockout>& lockouts) {
  const std::int64_t mono = clock_->monotonic_ms();
  const std::int64_t unix_now = clock_->unix_now_ms();
  for (const auto& l : lockouts) {
    // The file holds wall-clock times while the counter runs on the monotonic clock, so the age
    // carries over. With a last mismatch at unix 1,000,000, now 1,060,000 and a monotonic clock at
    // 5,000, the age is 60,000 and the restored time is -55,000; a negative value is fine, since
    // only differences count. If the wall clock was set back, the age is held at 0 and the lockout
    // counts as just begun.
    const std::int64_t age = std::max<std::int64_t>(unix_now - l.last_unix_ms, 0);
    if (age >= pairing::kSasLockoutMs || l.count == 0) continue;
    sas_counter_.restore(l.peer_id, {l.count, mono - age});
  }
}

void PairingService::load_notice_keys(const std::vector<PersistedNoticeKey>& keys) {
  const std::int64_t unix_now = clock_->unix_now_ms();
  auto k = notice_keys_.lock();
  for (const auto& key : keys)
    if (key.until_unix_ms > unix_now) k->insert(key.peer_id, key);
}

// Copies the key out of the peer's record, so it has to run before remove_pairing erases that
// record; without a record it returns false. It does not save by itself: the key reaches the file
// with the next persist_records, such as the one that ends remove_pairing.
bool PairingService::keep_notice_key(const std::string& peer_id, std::int64_t until_unix_ms) {
  auto record = record_for_peer(peer_id);
  if (!record) return false;
  PersistedNoticeKey key{peer_id, record->pairing_key, record->peer_device_pub, until_unix_ms};
  crypto::secure_zero(record->pairing_key.data(), record->pairing_key.size());
  notice_keys_.lock()->insert(peer_id, key);
  crypto::secure_zero(key.pairing_key.data(), key.pairing_key.size());
  return true;
}

std::optional<PersistedNoticeKey> PairingService::notice_key(const std::string& peer_id) {
  const std::int64_t unix_now = clock_->unix_now_ms();
  auto k = notice_keys_.lock();
  auto it = k->map.find(peer_id);
  // An expired key, including one that expires at this very millisecond, counts as absent even
  // while it is still in the table.
  if (it == k->map.end() || it->second.until_unix_ms <= unix_now) return std::nullopt;
  return it->second;
}

void PairingService::drop_notice_key(const std::string& peer_id) {
  // The lock is a temporary of the condition and is released before persist_records runs, which
  // takes the same lock.
  if (notice_keys_.lock()->erase(peer_id)) persist_records();
}

// Until a store is set, persist_records returns at once and the tables live in memory only.
void PairingService::set_store(PairingStore store) {
  *store_.lock() = std::move(store);
  // The counter is a member: its hook cannot outlive this service.
  sas_counter_.set_on_change([this] { persist_records(); });
}

bool PairingService::has_store() { return store_.lock()->has_value(); }

void PairingService::insert_record(const std::string& peer_id, PairingRecord record) {
  records.lock()->insert(peer_id, std::move(record));
}

// Asked for this device's own id, it falls back to own_record_, which commit_verified_record sets
// to the latest new pairing. The block ends the records lock before the other two locks are taken.
// While no local id is set, the comparison is unequal and nothing is returned.
std::optional<PairingRecord> PairingService::record_for_peer(const std::string& peer_id) {
  {
    auto r = records.lock();
    if (auto it = r->map.find(peer_id); it != r->map.end()) return it->second;
  }
  if (*local_id_.lock() != peer_id) return std::nullopt;
  return *own_record_.lock();
}

std::vector<std::string> PairingService::record_peer_ids() {
  auto r = records.lock();
  std::vector<std::string> out;
  out.reserve(r->map.size());
  for (const auto& [id, rec] : r->map) out.push_back(id);
  return out;
}

bool PairingService::is_unpair_guarded(const std::string& peer_id) { return unpaired_guard.lock()->contains(peer_id); }

std::optional<std::string> PairingService::ble_handle_for_peer(const std::string& peer_id) {
  auto h = ble_handles.lock();
  auto it = h->find(peer_id);
  if (it == h->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PairingService::peer_for_conn(const std::string& conn_id) {
  auto p = ble_conn_peers.lock();
  auto it = p->find(conn_id);
  if (it == p->end()) return std::nullopt;
  return it->second;
}

// The caller holds the lock of the table passed in. Idle sessions are collected first and erased
// after the loop, since erasing during it would upset the iteration.
std::vector<std::pair<std::string, std::string>> PairingService::take_idle_quick_records(
    BoundedMap<QuickShareRecord>& records, std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::string>> idle;
  for (const auto& [peer, rec] : records.map) {
    // A last activity later than now, as after a clock set back, counts as no idle time: now 900
    // and last activity 1,000 give 0, not -100.
    const std::int64_t idle_for = now_ms > rec.last_activity_ms ? now_ms - rec.last_activity_ms : 0;
    if (idle_for < kQuickShareIdleMs) continue;
    // A session whose transfer still runs is never swept for idleness.
    if (transfers_ && sm::is_busy(transfers_->apply_event(peer, sm::PeerTransferEvent::sweep()))) continue;
    idle.emplace_back(peer, rec.pairing.peer_name);
  }
  for (const auto& [peer, name] : idle) records.erase(peer);
  // Still under the caller's lock on the sessions, so in a sweep nobody who takes that lock finds
  // a peer gone from the sessions but not yet listed as ended.
  if (!idle.empty()) {
    auto ended = ended_quick_peers.lock();
    for (const auto& [peer, name] : idle) ended->insert(peer, name);
  }
  return idle;
}

void PairingService::remember_ended_quick_peers(const std::vector<std::pair<std::string, std::string>>& ended) {
  auto e = ended_quick_peers.lock();
  for (const auto& [peer, name] : ended) e->insert(peer, name);
}

void PairingService::finish_quick_share(const std::vector<std::pair<std::string, std::string>>& ended,
                                        QuickShareEndReason reason) {
  if (ended.empty()) return;
  auto listener = *quick_listener.lock();
  if (!listener) return;
  for (const auto& [peer, name] : ended) listener->on_session_ended(peer, name, reason);
}

std::vector<std::string> PairingService::quick_share_idle_sweep() {
  const std::int64_t now = clock_->unix_now_ms();
  std::vector<std::pair<std::string, std::string>> idle;
  {
    auto q = quick_records.lock();
    idle = take_idle_quick_records(*q, now);
  }
  // Called after the block has released the session table, so a listener may call back into this
  // service.
  finish_quick_share(idle, QuickShareEndReason::Idle);
  std::vector<std::string> ids;
  for (auto& [peer, name] : idle) ids.push_back(peer);
  return ids;
}

}  // namespace pn

// ---- the live pairing state ------------------------------------------------------

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "transports/lan/server/gate.hpp"

namespace pn {

namespace {
constexpr std::string_view kPairingTarget = "pn::svc::pairing";
// How long a verified address holds out against an unverified sighting of another one, in
// monotonic milliseconds.
constexpr std::int64_t kVerifiedHoldMs = 60'000;

// The flow info of an IPv6 endpoint is not part of asio's address type, so it is read from the
// socket address. A link-local address seen through two interfaces differs in its scope id and
// counts as two endpoints.
bool same_addr(const boost::asio::ip::tcp::endpoint& a, const boost::asio::ip::tcp::endpoint& b) {
  if (a.address() != b.address() || a.port() != b.port()) return false;
  if (a.address().is_v6()) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
    return sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
  }
  return true;
}
}  // namespace

// For callers that cannot go on without a listener. emit_state_changed instead drops the event
// when there is none.
pairing::PairingResult<std::shared_ptr<PairingListener>> PairingService::listener() {
  auto l = *listener_.lock();
  if (!l) return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::ListenerNotSet));
  return l;
}

void PairingService::emit_state_changed(const std::string& peer_id, PairingState state) {
  if (auto l = listener_or_null()) l->on_state_changed(peer_id, state);
}

void PairingService::set_local_id(std::string device_id) {
  *local_id_.lock() = std::move(device_id);
  // Ids unpaired before this call no longer block a commit. The file keeps its old list until the
  // next save.
  unpaired_guard.lock()->clear();
}

// Only an early answer: the lock is gone on return, so register_ceremony repeats both tests. The
// limits on inbound ceremonies are not tested here.
pairing::PairingResult<void> PairingService::check_can_register(const std::string& pairing_id) {
  auto m = inflight_ceremonies.lock();
  if (m->contains(pairing_id))
    return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::DuplicatePairingId));
  if (m->size() >= kMaxCeremonies)
    return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::TooManyConcurrent));
  return {};
}

pairing::PairingResult<void> PairingService::register_ceremony(const std::string& pairing_id,
                                                               pairing::PairingCeremony ceremony) {
  // Held from the first test to the emplace, so two callers cannot both take the last place.
  auto m = inflight_ceremonies.lock();
  if (m->contains(pairing_id))
    return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::DuplicatePairingId));
  if (m->size() >= kMaxCeremonies)
    return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::TooManyConcurrent));
  if (ceremony.inbound) {
    // Addresses, keys and announces cost a stranger nothing: what bounds it
    // is the places all strangers share, two for each host. Related devices,
    // the code holder of the quick share shown now and the user's own
    // pairings keep places of their own.
    const auto stranger = [](const pairing::PairingCeremony& c) { return !c.related && !c.proved_window; };
    // Ceremonies without an address all fall into the one group "ble" and share its places.
    const auto host = [](const pairing::PairingCeremony& c) {
      return c.peer_addr ? transports::lan::host_group(c.peer_addr->address()) : std::string("ble");
    };
    const std::string from = host(ceremony);
    std::size_t inbound = 0, strangers = 0, same_key = 0, same_host = 0;
    for (const auto& [id, c] : *m) {
      if (!c.inbound) continue;
      ++inbound;
      // An ended ceremony keeps its place in the registry until its wire
      // closes, but no longer speaks for its device or host: the retry its
      // failure invites must not be turned away.
      if (c.ended && c.ended->load(std::memory_order_acquire)) continue;
      // An empty device id is unknown and must not match other unknown ones. Related devices are
      // counted here too, while the two counts below take strangers only.
      if (!ceremony.peer_device.empty() && c.peer_device == ceremony.peer_device) ++same_key;
      if (!stranger(c)) continue;
      ++strangers;
      if (host(c) == from) ++same_host;
    }
    const char* refusal = nullptr;
    // The first limit that applies picks the log text; the caller gets TooManyConcurrent in each
    // case. If there were 10 places with 2 kept as own, an inbound ceremony would be refused once
    // 8 inbound ones are registered, ended ones included, while an outbound one could still take
    // the ninth.
    if (same_key >= kMaxCeremoniesPerKey)
      refusal = "refusing a pairing: this device already has one in progress";
    else if (inbound >= kMaxCeremonies - kOwnCeremonyPlaces)
      refusal = "refusing a pairing: the places left are this device's own";
    else if (stranger(ceremony) && strangers >= kMaxStrangerCeremonies)
      refusal = "refusing a pairing: devices this one is not related to already hold their ceremonies";
    else if (stranger(ceremony) && same_host >= kMaxCeremoniesPerHost)
      refusal = "refusing a pairing: this host already holds its ceremonies";
    if (refusal) {
      log::warn(kPairingTarget,
                {{"source", ceremony.peer_addr ? ceremony.peer_addr->address().to_string() : std::string("?")},
                 {"peer", ceremony.peer_device.substr(0, 16)}},
                "{}", refusal);
      return pairing::pairing_fail(pairing::PairingError(pairing::PairingErrorKind::TooManyConcurrent));
    }
  }
  m->emplace(pairing_id, std::move(ceremony));
  return {};
}

// Finding and erasing happen under one lock, so of two callers ending the same ceremony just one
// receives it. ceremony_for hands out a copy and leaves the entry in place.
std::optional<pairing::PairingCeremony> PairingService::take_ceremony(const std::string& pairing_id) {
  auto m = inflight_ceremonies.lock();
  auto it = m->find(pairing_id);
  if (it == m->end()) return std::nullopt;
  auto c = std::move(it->second);
  m->erase(it);
  return c;
}

std::optional<pairing::PairingCeremony> PairingService::ceremony_for(const std::string& pairing_id) {
  auto m = inflight_ceremonies.lock();
  auto it = m->find(pairing_id);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, pairing::PairingCeremony>> PairingService::ceremonies() {
  auto m = inflight_ceremonies.lock();
  return {m->begin(), m->end()};
}

std::string PairingService::commit_verified_record(const std::string& pairing_id,
                                                   const std::optional<boost::asio::ip::tcp::endpoint>& peer_addr,
                                                   const PairingRecord& record) {
  std::optional<std::string> ble_handle;
  // The BLE handle comes from the registered ceremony. Once take_ceremony has removed it, the
  // record is still saved but no handle is remembered.
  if (auto c = ceremony_for(pairing_id)) ble_handle = c->ble_handle;
  const std::string peer_id = pairing::device_id_of(record.peer_device_pub);
  bool again = false;
  {
    auto recs = records.lock();
    // Tested under the records lock, which remove_pairing also holds while it sets the guard. A
    // commit therefore either lands first and is erased, or finds the guard and saves nothing. The
    // id is returned either way, so it is no proof that a record was stored.
    if (unpaired_guard.lock()->contains(peer_id)) return peer_id;
    // The same own_eph_pub marks a repeated commit of one pairing. It gets no new epoch, and the
    // address, handle and hook steps below are skipped.
    if (auto it = recs->map.find(peer_id); it != recs->map.end() && it->second.own_eph_pub == record.own_eph_pub) {
      again = true;
    } else {
      recs->insert(peer_id, record);
      (*record_epochs.lock())[peer_id] = record_epoch_.fetch_add(1) + 1;
      if (local_id_.lock()->has_value()) *own_record_.lock() = record;
    }
  }
  // A new pairing supersedes a notice of the last unpair.
  notice_keys_.lock()->erase(peer_id);
  persist_records();
  if (again) return peer_id;
  // Keeps the address but swaps its port for kPairingLanPort. Passing the current time marks the
  // entry verified, so it replaces an older verified one at once.
  if (peer_addr) record_peer_addr(peer_id, {peer_addr->address(), kPairingLanPort}, clock_->monotonic_ms());
  if (ble_handle) remember_ble_handle(peer_id, *ble_handle);
  if (auto hook = *paired_hook_.lock()) hook->merge_paired_device(peer_id);
  return peer_id;
}

// Returns nothing if the peer was paired again after start_epoch, and then changes nothing.
// Otherwise the result tells whether a record existed; the guard is set and the file saved even if
// none did. Stored addresses stay, as evict_peer_addrs is a separate call.
std::optional<bool> PairingService::remove_pairing(const std::string& peer_id, std::uint64_t start_epoch) {
  bool removed = false;
  {
    auto recs = records.lock();
    {
      auto epochs = record_epochs.lock();
      // With start_epoch 7, a record committed since then has epoch 8 or more and is kept; one
      // with epoch 7 is removed.
      if (auto it = epochs->find(peer_id); it != epochs->end() && it->second > start_epoch) return std::nullopt;
    }
    unpaired_guard.lock()->insert(peer_id);
    record_epochs.lock()->erase(peer_id);
    {
      auto own = own_record_.lock();
      // own_record_ is the latest new pairing, which may be with another peer, so it is cleared
      // only if its key belongs to this one.
      if (*own && pairing::device_id_of((*own)->peer_device_pub) == peer_id) own->reset();
    }
    removed = recs->erase(peer_id);
  }
  ble_handles.lock()->erase(peer_id);
  {
    auto conns = ble_conn_peers.lock();
    conns->erase_if([&](const auto& kv) { return kv.second == peer_id; });
  }
  persist_records();
  return removed;
}

void PairingService::persist_records() {
  // Held through snapshot and write. Saves thus run one after another, and an older snapshot
  // cannot overwrite a newer file.
  auto store = store_.lock();
  if (!store->has_value()) return;
  PairingFile file;
  {
    auto recs = records.lock();
    // Follows the insertion order rather than the map's, so load_records puts the records back in
    // the same sequence.
    for (const auto& key : recs->order) {
      if (auto it = recs->map.find(key); it != recs->map.end()) file.records.push_back({key, it->second});
    }
  }
  {
    auto guard = unpaired_guard.lock();
    file.unpaired.assign(guard->begin(), guard->end());
  }
  {
    const std::int64_t unix_now = clock_->unix_now_ms();
    auto keys = notice_keys_.lock();
    for (const auto& peer : keys->order)
      if (auto it = keys->map.find(peer); it != keys->map.end() && it->second.until_unix_ms > unix_now)
        file.notice_keys.push_back(it->second);
  }
  {
    const std::int64_t mono = clock_->monotonic_ms();
    const std::int64_t unix_now = clock_->unix_now_ms();
    // The reverse of load_lockouts: monotonic 5,000 and a last mismatch at -55,000 make an age of
    // 60,000, which unix 1,060,000 turns back into 1,000,000.
    for (const auto& [peer, e] : sas_counter_.live(mono, kPersistedLockoutCap))
      file.lockouts.push_back({peer, e.count, unix_now - (mono - e.last_ms)});
  }
  auto bytes = pairing_store::seal(file, (*store)->key.span());
  // The snapshot's key copies are wiped before the result is tested, so a failed seal clears them
  // too.
  for (auto& r : file.records) crypto::secure_zero(r.record.pairing_key.data(), r.record.pairing_key.size());
  for (auto& k : file.notice_keys) crypto::secure_zero(k.pairing_key.data(), k.pairing_key.size());
  if (!bytes) {
    log::warn(kPairingTarget, {{"error", bytes.error().display()}}, "encoding the pairing record store failed");
    return;
  }
  // A failed write is logged and not reported to the caller. The tables keep the change, and the
  // next save writes them in full again.
  if (auto w = (*store)->storage->write_atomic((*store)->path, *bytes); !w)
    log::warn(kPairingTarget, {{"error", w.error().display()}}, "persisting pairing records failed");
}

void PairingService::record_peer_addr(const std::string& peer_id, const boost::asio::ip::tcp::endpoint& addr,
                                      std::optional<std::int64_t> verified_at) {
  const auto cls = net_bind::classify_ip(addr.address());
  // Addresses in these classes are never stored, and what is already known about the peer stays as
  // it was.
  if (cls == 1 || cls == 2 || cls == 3) return;
  const std::int64_t now = clock_->monotonic_ms();
  {
    auto peers = peer_addrs.lock();
    if (!verified_at) {
      if (auto it = peers->map.find(peer_id); it != peers->map.end() && it->second.verified_at) {
        const auto at = *it->second.verified_at;
        // An unverified sighting of the verified address itself only refreshes last_seen, however
        // old the proof. Another address must wait: verified at 100,000, a sighting at 130,000 is
        // held off, while one at 160,000 replaces the entry, which then no longer counts as
        // verified.
        if (same_addr(it->second.addr, addr) || at > now || now - at < kVerifiedHoldMs) {
          it->second.last_seen = now;
          return;
        }
      }
    }
    peers->insert(peer_id, PeerAddrEntry{addr, verified_at, addr_seq_.fetch_add(1), now});
  }
  unverified_peers.lock()->erase(peer_id);
}

std::optional<boost::asio::ip::tcp::endpoint> PairingService::peer_addr(const std::string& peer_id) {
  auto peers = peer_addrs.lock();
  auto it = peers->map.find(peer_id);
  if (it == peers->map.end()) return std::nullopt;
  return it->second.addr;
}

// Compares addresses without ports. An IPv4 peer may appear in IPv6-mapped form on a dual-stack
// socket, so both sides are reduced to plain IPv4 first. The age of the proof plays no part, and
// the first match in map order is returned.
std::optional<std::string> PairingService::peer_verified_at(const boost::asio::ip::address& ip) {
  const auto plain = [](const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
    return a;
  };
  const auto wanted = plain(ip);
  auto peers = peer_addrs.lock();
  for (const auto& [peer, entry] : peers->map)
    if (entry.verified_at && plain(entry.addr.address()) == wanted) return peer;
  return std::nullopt;
}

void PairingService::remember_unverified(const std::string& peer_id, const boost::asio::ip::tcp::endpoint& addr) {
  unverified_peers.lock()->insert(peer_id, addr);
}

std::optional<boost::asio::ip::tcp::endpoint> PairingService::unverified_addr(const std::string& peer_id) {
  auto u = unverified_peers.lock();
  auto it = u->map.find(peer_id);
  if (it == u->map.end()) return std::nullopt;
  return it->second;
}

void PairingService::evict_peer_addrs(const std::string& peer_id) {
  peer_addrs.lock()->erase(peer_id);
  unverified_peers.lock()->erase(peer_id);
}

bool PairingService::related_to(const std::string& device_id) {
  auto provider = *visibility_.lock();
  return provider && !device_id.empty() && provider->related_to(device_id);
}

// True tells the caller to drop the message. With no visibility provider set the device counts as
// not discoverable.
bool PairingService::drop_for_visibility(std::string_view transport) {
  auto provider = *visibility_.lock();
  if (provider && provider->discoverable()) return false;
  log::debug(kPairingTarget, "dropping inbound nearby-pair-* on {}: device is not discoverable (visibility OFF)",
             transport);
  return true;
}

void PairingService::remember_ble_handle(const std::string& peer_id, const std::string& handle) {
  ble_handles.lock()->insert(peer_id, handle);
}

void PairingService::remember_conn_peer(const std::string& conn_id, const std::string& peer_id) {
  if (conn_id == peer_id) return;
  ble_conn_peers.lock()->insert(conn_id, peer_id);
}

// The text may be a BLE handle or a connection id. Handles are stored by peer, so they are
// searched by value first, and the lock is released before the connection table is asked.
std::optional<std::string> PairingService::peer_for_ble_text(const std::string& text) {
  {
    auto handles = ble_handles.lock();
    for (const auto& [peer, handle] : *handles)
      if (handle == text) return peer;
  }
  return peer_for_conn(text);
}

std::vector<PairingRecord> PairingService::completed_records() {
  auto recs = records.lock();
  std::vector<PairingRecord> out;
  std::set<crypto::PublicKey32> seen;
  for (const auto& key : recs->order) {
    auto it = recs->map.find(key);
    // insert_record and load_records take the id as given, so one device key can sit under two
    // ids; the earliest in insertion order is kept.
    if (it == recs->map.end() || !seen.insert(it->second.peer_device_pub).second) continue;
    out.push_back(it->second);
  }
  return out;
}

// Recognises these failures by their message text, so the wording here must change together with
// the places that raise them. The protocol text may stand anywhere in the message, while the
// transport texts must begin it.
bool is_candidate_exchange_failure(const PnError& error) {
  const auto& m = error.message();
  if (error.kind() == ErrorKind::Protocol) return m.find("no session-ack after hello retransmits") != std::string::npos;
  if (error.kind() == ErrorKind::Transport)
    return m.starts_with("peer did not return candidates within") ||
           m.starts_with("control wire failed during the candidate exchange");
  return false;
}

}  // namespace pn
