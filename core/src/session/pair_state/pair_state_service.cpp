/*
 * Keeps the notices still owed to each peer, the connections on which it struck and its last
 * heartbeat, and mirrors only the notices to a file. Notices enter through enqueue or, after a
 * restart, through start; flush_to sends them and takes each one out once its send succeeded. Ages
 * run on the monotonic clock in memory and on the wall clock in the file, and persist and start
 * convert between the two. Each of the three maps has its own lock, and no method holds two at
 * once. persist and set_depth_gauge take the outbox lock themselves, so callers leave their own
 * locked scope first.
 */
#include "session/pair_state/pair_state_service.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/codec.hpp"
#include "domain/record/store_file.hpp"
#include "domain/wire/control/control_message.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::pair_state {

struct OutboxFileEntry {
  std::string peer;
  std::string kind;
  std::string payload;
  std::int64_t enqueued_unix_ms = 0;
};
struct OutboxFile {
  std::vector<OutboxFileEntry> entries;
};

}  // namespace pn::pair_state

namespace pn::record {
template <>
struct Describe<pair_state::OutboxFileEntry> {
  using M = pair_state::OutboxFileEntry;
  static constexpr auto record = make_record<M>("OutboxFileEntry", required("peer", &M::peer), required("kind", &M::kind),
                                                required("payload", &M::payload),
                                                required("enqueued_unix_ms", &M::enqueued_unix_ms));
};
template <>
struct Describe<pair_state::OutboxFile> {
  using M = pair_state::OutboxFile;
  static constexpr auto record = make_record<M>("OutboxFile", defaulted("entries", &M::entries));
};
}  // namespace pn::record

namespace pn::pair_state {

namespace {

constexpr std::string_view kPairStateTarget = "pn::svc::pair_state";

void diag(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace

PairStateService::PairStateService(std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> storage)
    : clock_(std::move(clock)), storage_(std::move(storage)) {}

// A queued time later than `now` counts as age 0, since callers may read the clock before they
// take the lock. With the default expiry an age of 86,399,999 ms is live and 86,400,000 is not; an
// expiry of 0 leaves nothing live.
bool PairStateService::live(const QueuedSignal& q, std::int64_t now) const {
  return std::max<std::int64_t>(now - q.queued_ms, 0) < outbox_expiry_ms_;
}

// The gauge moves only when this is called: a notice that merely expires lowers it at the next
// call.
void PairStateService::set_depth_gauge() {
  obs::metrics::set(metric::kPairStateOutboxDepth, static_cast<std::int64_t>(depth()));
}

// Writes the outbox as it is now (wall-clock enqueue times, so the ages
// survive a restart).
void PairStateService::persist() {
  const std::int64_t mono = clock_->monotonic_ms();
  const std::int64_t unix_now = clock_->unix_now_ms();
  OutboxFile file;
  {
    auto box = outbox_.lock();
    // With the monotonic clock at 5,000 and the wall clock at 1,000,000, a notice queued at 2,000
    // is 3,000 ms old and is written as 997,000. Expired notices are written too; start drops them
    // on reading.
    for (const auto& [peer, queue] : *box)
      for (const auto& q : queue) file.entries.push_back({peer, q.kind, q.payload, unix_now - (mono - q.queued_ms)});
  }
  if (auto w = storage_->write_atomic(storage_->join(kOutboxFile), record::write(file)); !w)
    log::warn(kPairStateTarget, {{"error", w.error().display()}},
              "the pair-state outbox could not be written; its notices live in memory until the next change");
}

void PairStateService::start() {
  auto loaded = record::load_store_file<OutboxFile>(storage_->join(kOutboxFile));
  const std::int64_t mono = clock_->monotonic_ms();
  const std::int64_t unix_now = clock_->unix_now_ms();
  {
    auto box = outbox_.lock();
    for (auto& e : loaded.value.entries) {
      // Read back at wall time 1,010,000, a notice written as 997,000 is 13,000 ms old; with the
      // monotonic clock at 4,000 it is queued at -9,000, so its age carries on. A wall clock set
      // back before the enqueue time gives age 0.
      const std::int64_t age = std::max<std::int64_t>(unix_now - e.enqueued_unix_ms, 0);
      if (age >= outbox_expiry_ms_) continue;
      // A full box skips further new peers from the file, where enqueue evicts one instead.
      if (box->size() >= kPeerCap && !box->contains(e.peer)) continue;
      auto& queue = (*box)[e.peer];
      // If the file names a kind twice for a peer, the later entry wins.
      std::erase_if(queue, [&](const QueuedSignal& q) { return q.kind == e.kind; });
      queue.push_back({e.kind, mono - age, std::move(e.payload)});
    }
  }
  set_depth_gauge();
}

// ---- outbox ---------------------------------------------------------------------------

void PairStateService::enqueue(const std::string& peer_id, const PairStateMessage& message) {
  const std::int64_t now = clock_->monotonic_ms();
  {
    auto box = outbox_.lock();
    // At 256 peers a new one displaces whichever peer the unordered map yields first, with all of
    // its notices.
    if (box->size() >= kPeerCap && !box->contains(peer_id)) box->erase(box->begin());
    auto& queue = (*box)[peer_id];
    const std::string kind(kind_text(message.kind));
    // The new notice goes to the back, not into the old one's place: a new unpair turns "unpair,
    // pair-check" into "pair-check, unpair".
    std::erase_if(queue, [&](const QueuedSignal& q) { return q.kind == kind; });
    queue.push_back({kind, now, encoding::to_hex(encode_cbor(message))});
  }
  persist();
  set_depth_gauge();
}

bool PairStateService::has_live(const std::string& peer_id) {
  const std::int64_t now = clock_->monotonic_ms();
  auto box = outbox_.lock();
  auto it = box->find(peer_id);
  if (it == box->end()) return false;
  for (const auto& q : it->second)
    if (live(q, now)) return true;
  return false;
}

std::vector<std::string> PairStateService::live_payloads(const std::string& peer_id) {
  const std::int64_t now = clock_->monotonic_ms();
  std::vector<std::string> out;
  auto box = outbox_.lock();
  if (auto it = box->find(peer_id); it != box->end())
    for (const auto& q : it->second)
      if (live(q, now)) out.push_back(q.payload);
  return out;
}

void PairStateService::remove(const std::string& peer_id) {
  // The temporary guard ends with this statement, so persist can take the lock.
  bool had = outbox_.lock()->erase(peer_id) > 0;
  if (had) persist();
  set_depth_gauge();
}

std::size_t PairStateService::depth() {
  const std::int64_t now = clock_->monotonic_ms();
  std::size_t n = 0;
  auto box = outbox_.lock();
  for (const auto& [peer, queue] : *box)
    for (const auto& q : queue) n += live(q, now) ? 1 : 0;
  return n;
}

std::vector<std::pair<std::string, std::vector<std::string>>> PairStateService::pending() {
  const std::int64_t now = clock_->monotonic_ms();
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto box = outbox_.lock();
  for (const auto& [peer, queue] : *box) {
    std::vector<std::string> kinds;
    for (const auto& q : queue)
      if (live(q, now)) kinds.push_back(q.kind);
    if (!kinds.empty()) out.emplace_back(peer, std::move(kinds));
  }
  return out;
}

// Sends from a copy, so the outbox lock is not held while a send is awaited. The peer id comes by
// value because the coroutine may outlive the caller's string.
boost::asio::awaitable<void> PairStateService::flush_to(std::string peer_id, ControlTransportHandle transport) {
  if (!has_live(peer_id)) co_return;
  const std::int64_t now = clock_->monotonic_ms();
  std::vector<QueuedSignal> copy;
  {
    auto box = outbox_.lock();
    auto it = box->find(peer_id);
    if (it == box->end()) co_return;
    std::erase_if(it->second, [&](const QueuedSignal& q) { return !live(q, now); });
    copy.assign(it->second.begin(), it->second.end());
    if (it->second.empty()) box->erase(it);
  }
  for (const auto& q : copy) {
    ControlMessage carrier(control::PairStateFrame{q.payload});
    auto sent = co_await transport->send(carrier);
    // Stopping at the first failure keeps the order: this notice and those after it wait for the
    // next flush.
    if (!sent) {
      set_depth_gauge();
      persist();
      diag(fmt::format("[pellun/pair-state] outbox flush to {} deferred: {}", peer_id.substr(0, 16),
                       sent.error().display()));
      co_return;
    }
    {
      auto box = outbox_.lock();
      // Looked up again, as other calls may have erased the peer or rehashed the map during the
      // send.
      if (auto it = box->find(peer_id); it != box->end()) {
        std::erase_if(it->second, [&](const QueuedSignal& e) { return e.kind == q.kind; });
        if (it->second.empty()) box->erase(it);
      }
    }
    persist();
  }
  set_depth_gauge();
}

// ---- heartbeats -------------------------------------------------------------------------

bool PairStateService::claim_heartbeat(const std::string& peer_id) {
  const auto now = clock_->monotonic_ms();
  auto beats = heartbeats_.lock();
  HeartbeatEntry entry;
  if (auto it = beats->map.find(peer_id); it != beats->map.end()) {
    if (now - it->second.last_check < kHeartbeatIntervalMs) return false;
    entry = it->second;
  }
  entry.last_check = now;
  beats->insert(peer_id, entry);
  return true;
}

void PairStateService::await_answer(const std::string& peer_id, const std::array<std::uint8_t, 16>& nonce) {
  auto beats = heartbeats_.lock();
  HeartbeatEntry entry;
  if (auto it = beats->map.find(peer_id); it != beats->map.end()) entry = it->second;
  else entry.last_check = clock_->monotonic_ms();
  entry.outstanding = true;
  entry.nonce = nonce;
  beats->insert(peer_id, entry);
}

std::optional<std::array<std::uint8_t, 16>> PairStateService::awaited_nonce(const std::string& peer_id) {
  auto beats = heartbeats_.lock();
  if (auto it = beats->map.find(peer_id); it != beats->map.end() && it->second.outstanding) return it->second.nonce;
  return std::nullopt;
}

void PairStateService::answered(const std::string& peer_id) {
  {
    auto beats = heartbeats_.lock();
    // Only the flag is cleared: the last check time stays, so an answer does not bring the next
    // heartbeat forward.
    if (auto it = beats->map.find(peer_id); it != beats->map.end()) it->second.outstanding = false;
  }
  strikes_.lock()->erase(peer_id);
}

// ---- strikes ------------------------------------------------------------------------------

bool PairStateService::strike(const std::string& peer_id, const std::string& conn_id) {
  auto strikes = strikes_.lock();
  if (strikes->size() >= kPeerCap && !strikes->contains(peer_id)) strikes->erase(strikes->begin());
  auto& set = (*strikes)[peer_id];
  // A connection counts once: strikes on a, b, a, c give false, false, false, true, and the next
  // strike starts again from one.
  if (!set.insert(conn_id).second || set.size() < kStrikeThreshold) return false;
  strikes->erase(peer_id);
  return true;
}

std::vector<std::pair<std::string, std::uint32_t>> PairStateService::strikes() {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  auto g = strikes_.lock();
  for (const auto& [peer, conns] : *g) out.emplace_back(peer, static_cast<std::uint32_t>(conns.size()));
  return out;
}

void PairStateService::forget_peer(const std::string& peer_id) {
  remove(peer_id);
  strikes_.lock()->erase(peer_id);
  heartbeats_.lock()->erase(peer_id);
}

}  // namespace pn::pair_state
