#pragma once
// The pairing service's registries as the core session holds them: the
// completed pairing records (pairings.bin), their epochs, the unpair guard,
// the ceremonies in flight, what it remembers of BLE links, and the
// quick-share records with their idle sweep. The pairing engine, the
// ceremonies and quick share itself build on this state.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/clock/clock.hpp"
#include "ports/pairing_listener.hpp"
#include "ports/quick_share_listener.hpp"
#include "ports/session_owner.hpp"
#include "services/pairing/engine/sas.hpp"
#include "services/pairing/live/ceremony.hpp"
#include "services/pairing/live/quick_hooks.hpp"
#include "services/pairing/pairing_record.hpp"

namespace pn {

// A map that keeps at most `cap` entries, dropping the oldest key first; a
// key already present keeps its place when its value is replaced.
template <class V>
struct BoundedMap {
  explicit BoundedMap(std::size_t cap) : cap(cap) {}
  void insert(const std::string& key, V value) {
    if (auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
      return;
    }
    while (map.size() >= cap && !order.empty()) {
      map.erase(order.front());
      order.pop_front();
    }
    order.push_back(key);
    map.emplace(key, std::move(value));
  }
  bool contains(const std::string& key) const { return map.contains(key); }
  bool erase(const std::string& key) {
    if (map.erase(key) == 0) return false;
    std::erase(order, key);
    return true;
  }
  void emplace(const std::string& key, V value) { insert(key, std::move(value)); }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(map, pred);
    std::erase_if(order, [&](const std::string& k) { return !map.contains(k); });
  }
  void clear() {
    map.clear();
    order.clear();
  }
  bool empty() const { return map.empty(); }
  std::size_t size() const { return map.size(); }
  auto find(const std::string& key) const { return map.find(key); }
  auto begin() const { return map.begin(); }
  auto end() const { return map.end(); }
  std::size_t cap;
  std::unordered_map<std::string, V> map;
  std::deque<std::string> order;
};

// The same rule without values; iteration is in insertion order.
struct BoundedSet {
  explicit BoundedSet(std::size_t cap) : keys(cap) {}
  void insert(const std::string& key) { keys.insert(key, true); }
  bool contains(const std::string& key) const { return keys.contains(key); }
  bool erase(const std::string& key) { return keys.erase(key); }
  void clear() { keys.clear(); }
  bool empty() const { return keys.empty(); }
  std::size_t size() const { return keys.size(); }
  auto begin() const { return keys.order.begin(); }
  auto end() const { return keys.order.end(); }
  BoundedMap<bool> keys;
};

inline constexpr std::size_t kQuickRecordCap = 8;
inline constexpr std::size_t kEndedQuickPeerCap = 8;
inline constexpr std::int64_t kQuickShareIdleMs = 30 * 60 * 1000;

struct QuickShareRecord {
  PairingRecord pairing;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  std::int64_t claim_time_ms = 0;     // wall clock
  std::int64_t last_activity_ms = 0;  // wall clock
};

inline constexpr std::size_t kMaxCeremonies = 16;
// The unpair guard and the BLE handle tables keep at most this many entries.
inline constexpr std::size_t kPairingPeerTableCap = 256;
inline constexpr std::size_t kPeerAddrCap = 100;
inline constexpr std::int64_t kPerLineLimitMs = 30'000;
// A ceremony parked at the word comparison waits at most this long, so
// abandoned comparisons cannot hold the registry's places for ever.
inline constexpr std::int64_t kCompareLimitMs = 10 * 60 * 1000;
// Inbound ceremonies of devices this one is not related to: at most this
// many at once, whatever their addresses and keys, which also bounds the
// word prompts they can put on the page. One host (its /24, its /64; every
// Bluetooth LE link together) may hold two.
inline constexpr std::size_t kMaxStrangerCeremonies = 4;
inline constexpr std::size_t kMaxCeremoniesPerHost = 2;
// One inbound ceremony per peer device key at a time.
inline constexpr std::size_t kMaxCeremoniesPerKey = 1;
// Places no inbound ceremony may take: the pairings this device's user starts.
inline constexpr std::size_t kOwnCeremonyPlaces = 2;
// An inbound ceremony the user here has not answered waits at the compare
// at most this long.
inline constexpr std::int64_t kUnansweredCompareLimitMs = 2 * 60 * 1000;
inline constexpr std::uint16_t kPairingLanPort = 53318;

// Whether this device may be found now (the nearby visibility with its
// time limit); inbound pairings are dropped while it says no.
class PairingVisibility {
 public:
  virtual ~PairingVisibility() = default;
  virtual bool discoverable() = 0;
  // Whether the device is paired with this one, of its account or a
  // friend's.
  virtual bool related_to(const std::string& device_id) {
    (void)device_id;
    return false;
  }
};

// What the pairing layer asks of device discovery once a peer paired:
// merge the unified rows that describe it. Discovery installs it.
class PairedDeviceHook {
 public:
  virtual ~PairedDeviceHook() = default;
  virtual void merge_paired_device(const std::string& peer_id) = 0;
};

struct PeerAddrEntry {
  boost::asio::ip::tcp::endpoint addr;
  std::optional<std::int64_t> verified_at;  // monotonic ms
  std::uint64_t seq = 0;
  std::int64_t last_seen = 0;
};

class PairingService {
 public:
  PairingService(std::shared_ptr<Clock> clock, std::shared_ptr<sm::PeerTransferTable> transfers);

  // Records of the store, in file order (a later one of a peer replaces an earlier one).
  void load_records(std::vector<PersistedRecord> records);
  // Mismatch counts of an earlier run, on the wall clock; lapsed ones are skipped.
  void load_lockouts(const std::vector<PersistedLockout>& lockouts);
  // Notice keys of an earlier run; lapsed ones are skipped.
  void load_notice_keys(const std::vector<PersistedNoticeKey>& keys);
  // Also keeps the mismatch counts in the store from now on.
  void set_store(PairingStore store);
  bool has_store();

  void insert_record(const std::string& peer_id, PairingRecord record);
  std::optional<PairingRecord> record_for_peer(const std::string& peer_id);
  std::vector<std::string> record_peer_ids();
  bool is_unpair_guarded(const std::string& peer_id);
  std::optional<std::string> ble_handle_for_peer(const std::string& peer_id);
  std::optional<std::string> peer_for_conn(const std::string& conn_id);

  // Ends the quick-share sessions idle for 30 minutes (wall clock) and tells
  // the quick-share listener. Returns the ended peer ids.
  std::vector<std::string> quick_share_idle_sweep();
  // Takes the idle records out; the caller holds the records lock.
  std::vector<std::pair<std::string, std::string>> take_idle_quick_records(BoundedMap<QuickShareRecord>& records,
                                                                          std::int64_t now_ms);
  // Gives back each ended session's held group and tells the listener.
  void finish_quick_share(const std::vector<std::pair<std::string, std::string>>& ended, QuickShareEndReason reason);
  void remember_ended_quick_peers(const std::vector<std::pair<std::string, std::string>>& ended);

  Mutex<BoundedMap<PairingRecord>> records{"pairing records lock", kPairingRecordCap};
  Mutex<std::map<std::string, std::uint64_t>> record_epochs{"pairing record_epochs lock"};
  Mutex<BoundedSet> unpaired_guard{"pairing unpaired_guard lock", kPairingPeerTableCap};
  // Ceremonies in flight by pairing id (at most 16).
  Mutex<std::map<std::string, pairing::PairingCeremony>> inflight_ceremonies{"pairing inflight lock"};
  Mutex<BoundedMap<std::string>> ble_handles{"pairing ble_handles lock", kPairingPeerTableCap};
  Mutex<BoundedMap<std::string>> ble_conn_peers{"pairing ble_conn_peers lock", kPairingPeerTableCap};
  // The peer of the quick-share session that is live, if any.
  Mutex<std::optional<std::string>> live_quick_share{"pairing live quick share lock"};
  Mutex<BoundedMap<QuickShareRecord>> quick_records{"quick records lock", kQuickRecordCap};
  // Peer id to peer name of the sessions that ended most recently.
  Mutex<BoundedMap<std::string>> ended_quick_peers{"ended quick peers lock", kEndedQuickPeerCap};
  Mutex<std::shared_ptr<QuickShareListener>> quick_listener{"quick listener lock"};
  // Quick share, when it is built into this program; the pairing layer's
  // way up to the armed window and the session records.
  Mutex<std::shared_ptr<pairing::QuickShareHooks>> quick_hooks{"quick hooks lock"};
  std::shared_ptr<pairing::QuickShareHooks> quick_share_hooks() { return *quick_hooks.lock(); }
  // The session owner the pairing layer hands carriers and sessions to;
  // none until the unified listeners are registered.
  const std::shared_ptr<UnifiedHookSlot> unified_hook = std::make_shared<UnifiedHookSlot>();
  // Installs the owner in place of the one held before (weakly, like it).
  void set_unified_hook(std::weak_ptr<SessionOwner> owner) { unified_hook->set(std::move(owner)); }

  // ---- listener -------------------------------------------------------------
  void set_listener(std::shared_ptr<PairingListener> listener) { *listener_.lock() = std::move(listener); }
  // ListenerNotSet before one is registered.
  pairing::PairingResult<std::shared_ptr<PairingListener>> listener();
  std::shared_ptr<PairingListener> listener_or_null() { return *listener_.lock(); }
  void emit_state_changed(const std::string& peer_id, PairingState state);

  // ---- this device -----------------------------------------------------------
  // Set by every pairing entry point before a ceremony starts; it also
  // empties the unpair guard (the user asked to pair again).
  void set_local_id(std::string device_id);
  std::optional<std::string> local_id() { return *local_id_.lock(); }

  // ---- the engine behind a shown pairing link -------------------------------
  Mutex<pairing::SharedEngine> armed{"pairing armed lock"};

  // ---- registry --------------------------------------------------------------
  pairing::PairingResult<void> check_can_register(const std::string& pairing_id);
  pairing::PairingResult<void> register_ceremony(const std::string& pairing_id, pairing::PairingCeremony ceremony);
  std::optional<pairing::PairingCeremony> take_ceremony(const std::string& pairing_id);
  std::optional<pairing::PairingCeremony> ceremony_for(const std::string& pairing_id);
  std::vector<std::pair<std::string, pairing::PairingCeremony>> ceremonies();
  // Lines the ceremonies queued for their peers and not yet written; the
  // core waits for them before it closes.
  const std::shared_ptr<pairing::OutgoingLines> outgoing_lines = std::make_shared<pairing::OutgoingLines>();

  // ---- commit and store ---------------------------------------------------------
  // Stores a verified record (unless the peer was unpaired), writes
  // pairings.bin, remembers the peer's address and BLE handle. The peer id.
  std::string commit_verified_record(const std::string& pairing_id,
                                     const std::optional<boost::asio::ip::tcp::endpoint>& peer_addr,
                                     const PairingRecord& record);
  void persist_records();

  // ---- peer addresses ----------------------------------------------------------
  void record_peer_addr(const std::string& peer_id, const boost::asio::ip::tcp::endpoint& addr,
                        std::optional<std::int64_t> verified_at);
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr(const std::string& peer_id);
  // The device whose verified address this is (a v4-mapped address as its
  // IPv4 one), if any: what a front door gives precedence to.
  std::optional<std::string> peer_verified_at(const boost::asio::ip::address& ip);
  void remember_unverified(const std::string& peer_id, const boost::asio::ip::tcp::endpoint& addr);
  std::optional<boost::asio::ip::tcp::endpoint> unverified_addr(const std::string& peer_id);
  void evict_peer_addrs(const std::string& peer_id);
  Mutex<BoundedMap<PeerAddrEntry>> peer_addrs{"pairing peers lock", kPeerAddrCap};
  Mutex<BoundedMap<boost::asio::ip::tcp::endpoint>> unverified_peers{"unverified peers lock", kPeerAddrCap};

  // ---- visibility gate -------------------------------------------------------------
  void set_visibility(std::shared_ptr<PairingVisibility> v) { *visibility_.lock() = std::move(v); }
  // True when an inbound pairing line on this transport ("tcp", "ble") must be dropped.
  bool drop_for_visibility(std::string_view transport);
  bool related_to(const std::string& device_id);

  void remember_ble_handle(const std::string& peer_id, const std::string& handle);
  // Nothing when the connection id is the peer id itself.
  void remember_conn_peer(const std::string& conn_id, const std::string& peer_id);
  // The peer whose remembered BLE handle is this text, else the peer
  // remembered for it as a connection id.
  std::optional<std::string> peer_for_ble_text(const std::string& text);
  // One record per distinct peer device key.
  std::vector<PairingRecord> completed_records();
  // Held here: the installer keeps no copy (the session's hook holds only a
  // weak session, so this makes no cycle).
  void set_paired_device_hook(std::shared_ptr<PairedDeviceHook> hook) { *paired_hook_.lock() = std::move(hook); }

  pairing::SasMismatchCounter& sas_counter() { return sas_counter_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  std::int64_t per_line_limit_ms() const { return per_line_limit_ms_.load(); }
  void set_per_line_limit_ms(std::int64_t ms) { per_line_limit_ms_.store(ms); }
  std::optional<PairingRecord> own_record() { return *own_record_.lock(); }
  // The local half of an unpair: the guard, the epoch, the own record, the
  // record, the BLE handles, then pairings.bin. Nothing (and nothing
  // changed) when a pairing with the peer was verified after `start_epoch`;
  // else whether a record was removed.
  std::optional<bool> remove_pairing(const std::string& peer_id, std::uint64_t start_epoch);
  std::uint64_t record_epoch() const { return record_epoch_.load(); }

  // ---- the key an unpair notice is delivered under -------------------------------
  // The peer's record key, kept (in pairings.bin too) until `until_unix_ms`
  // or until the notice reached the peer; false without a record.
  bool keep_notice_key(const std::string& peer_id, std::int64_t until_unix_ms);
  std::optional<PersistedNoticeKey> notice_key(const std::string& peer_id);
  void drop_notice_key(const std::string& peer_id);

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<sm::PeerTransferTable> transfers_;
  Mutex<std::optional<PairingStore>> store_{"pairing records store lock"};
  Mutex<std::shared_ptr<PairingListener>> listener_{"pairing listener lock"};
  Mutex<std::optional<std::string>> local_id_{"pairing local id lock"};
  Mutex<std::optional<PairingRecord>> own_record_{"own record lock"};
  Mutex<std::shared_ptr<PairingVisibility>> visibility_{"pairing visibility lock"};
  std::atomic<std::uint64_t> record_epoch_{0};
  std::atomic<std::uint64_t> addr_seq_{0};
  std::atomic<std::int64_t> per_line_limit_ms_{kPerLineLimitMs};
  pairing::SasMismatchCounter sas_counter_;
  Mutex<std::shared_ptr<PairedDeviceHook>> paired_hook_{"pairing paired-device hook lock"};
  Mutex<BoundedMap<PersistedNoticeKey>> notice_keys_{"pairing notice keys lock", kPersistedNoticeKeyCap};
};

// Whether a send ladder's failed candidate exchange should evict the LAN
// dial address that could not carry it.
bool is_candidate_exchange_failure(const PnError& error);

}  // namespace pn
