#pragma once
// The pair-state exchange's own state, as a service of the core session: the
// outbox of notices owed to peers, the strikes of unproven unknown-peer
// NACKs and the heartbeat record of each peer. The engine decides what a
// carrier means; this service keeps what it leaves behind.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/pair_state/message.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pair_state {

inline constexpr std::string_view kOutboxFile = "pair_state_outbox.json";
inline constexpr std::int64_t kOutboxExpiryMs = 86'400'000;
inline constexpr std::size_t kPeerCap = 256;
inline constexpr std::size_t kStrikeThreshold = 3;
// How often one peer gets a pair-state heartbeat, at most.
inline constexpr std::int64_t kHeartbeatIntervalMs = 30'000;

struct QueuedSignal {
  std::string kind;            // "unpair", "pair-check", "pair-ack"
  std::int64_t queued_ms = 0;  // monotonic
  std::string payload;         // the carrier's CBOR as hex
};

struct HeartbeatEntry {
  std::int64_t last_check = 0;  // monotonic ms of the last pair-check
  bool outstanding = false;     // its answer is awaited
  std::array<std::uint8_t, 16> nonce{};
};

class PairStateService {
 public:
  PairStateService(std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> storage);

  // Reads the kept outbox (entries older than the expiry are dropped).
  void start();

  // ---- the outbox: one notice of each kind per peer, at most 256 peers --------------
  void enqueue(const std::string& peer_id, const PairStateMessage& message);
  bool has_live(const std::string& peer_id);
  // The carriers (CBOR as hex) of the peer's unexpired notices, in order.
  std::vector<std::string> live_payloads(const std::string& peer_id);
  void remove(const std::string& peer_id);
  // Unexpired notices over all peers.
  std::size_t depth();
  // Sends the peer's live entries in order; stops at the first failed send
  // (what is left stays queued).
  boost::asio::awaitable<void> flush_to(std::string peer_id, ControlTransportHandle transport);
  // Each peer with unexpired notices, and their kinds, in peer order.
  std::vector<std::pair<std::string, std::vector<std::string>>> pending();

  // ---- heartbeats -------------------------------------------------------------------
  // True, and the attempt recorded, when the peer's last heartbeat attempt
  // is at least the interval old (or there was none).
  bool claim_heartbeat(const std::string& peer_id);
  // A pair-check with this nonce went out: its answer is awaited.
  void await_answer(const std::string& peer_id, const std::array<std::uint8_t, 16>& nonce);
  // The nonce of the check still awaiting the peer's answer.
  std::optional<std::array<std::uint8_t, 16>> awaited_nonce(const std::string& peer_id);
  // A proven answer: the check is settled and the peer's strikes forgiven.
  void answered(const std::string& peer_id);

  // ---- strikes of unproven NACKs ----------------------------------------------------
  // Counts a NACK from the peer on the connection; true when it makes the
  // third distinct connection (the strikes are then cleared).
  bool strike(const std::string& peer_id, const std::string& conn_id);
  // Each peer with strikes and how many distinct connections struck.
  std::vector<std::pair<std::string, std::uint32_t>> strikes();

  // Everything kept for the peer goes (its outbox file rewritten when it held some).
  void forget_peer(const std::string& peer_id);

  std::int64_t outbox_expiry_ms() const { return outbox_expiry_ms_; }
  // Tests shorten the expiry.
  void set_outbox_expiry_ms(std::int64_t ms) { outbox_expiry_ms_ = ms; }

 private:
  bool live(const QueuedSignal& q, std::int64_t now) const;
  void persist();
  void set_depth_gauge();

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StorageBackend> storage_;
  std::int64_t outbox_expiry_ms_ = kOutboxExpiryMs;
  Mutex<std::unordered_map<std::string, std::deque<QueuedSignal>>> outbox_{"outbox lock"};
  // Peer to the distinct connections on which it sent an unproven NACK.
  Mutex<std::unordered_map<std::string, std::set<std::string>>> strikes_{"strike tracker lock"};
  Mutex<BoundedMap<HeartbeatEntry>> heartbeats_{"heartbeat lock", kPeerCap};
};

}  // namespace pn::pair_state
