/*
 * Holds at most one failed send per peer under one lock, until a detached thread retries it. Sends
 * come in through park_failed_send, which asks the peer's standing first, and leave through
 * resume_for_peer or one of the takes. A send that is dropped instead, by replacement, eviction or
 * a standing check, passes through tell_untold, so a failure held back from its page still reaches
 * the sink.
 */
#include "services/sessions/sender/parked.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::sessions {

namespace {

// A dropped send that was told it waits hears that it failed after all.
void tell_untold(ParkedSend& dropped) {
  if (dropped.untold && dropped.sink) dropped.sink->on_session_failed(encoding::to_hex(dropped.session_id), *dropped.untold);
}

}  // namespace

void ParkedSessions::park(const std::string& peer, std::vector<OutgoingFile> files,
                          std::shared_ptr<TransferEventListener> sink, Id16 session_id, std::int64_t now_ms,
                          DeliveredFiles delivered, std::optional<PnError> untold) {
  // Filled under the lock but told after its release, so a listener that calls back into this
  // store does not meet a held lock. Left empty, it carries no failure and tell_untold does
  // nothing.
  ParkedSend dropped;
  {
    auto map = map_.lock();
    ParkedSend entry{std::move(files), std::move(sink), session_id, now_ms, std::move(delivered), std::move(untold)};
    if (auto it = map->find(peer); it != map->end()) {
      dropped = std::exchange(it->second, std::move(entry));
    } else {
      // Only a new peer can evict: with 32 held, a 33rd pushes one out and the count stays 32,
      // while a known peer just swaps its entry.
      if (map->size() >= kParkedCap) {
        auto oldest = map->begin();
        for (auto it = map->begin(); it != map->end(); ++it)
          if (it->second.parked_at < oldest->second.parked_at) oldest = it;
        dropped = std::move(oldest->second);
        map->erase(oldest);
      }
      map->emplace(peer, std::move(entry));
    }
  }
  tell_untold(dropped);
}

std::optional<ParkedSend> ParkedSessions::take(const std::string& peer) {
  auto map = map_.lock();
  auto it = map->find(peer);
  if (it == map->end()) return std::nullopt;
  ParkedSend out = std::move(it->second);
  map->erase(it);
  return out;
}

std::optional<ParkedSend> ParkedSessions::take_session(const Id16& session_id) {
  auto map = map_.lock();
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (it->second.session_id != session_id) continue;
    ParkedSend out = std::move(it->second);
    map->erase(it);
    return out;
  }
  return std::nullopt;
}

std::size_t ParkedSessions::size() { return map_.lock()->size(); }

bool ParkedSessions::holds(const std::string& peer) { return map_.lock()->count(peer) > 0; }

bool ParkedSessions::holds_session(const Id16& session_id) {
  auto map = map_.lock();
  for (const auto& [_, send] : *map)
    if (send.session_id == session_id) return true;
  return false;
}

std::optional<std::int64_t> ParkedSessions::parked_at(const std::string& peer) {
  auto map = map_.lock();
  auto it = map->find(peer);
  if (it == map->end()) return std::nullopt;
  return it->second.parked_at;
}

bool park_failed_send(ParkedSessions& parked, PeerStanding& standing, const std::string& peer,
                      std::vector<OutgoingFile> files, std::shared_ptr<TransferEventListener> sink, Id16 session_id,
                      std::int64_t now_ms, DeliveredFiles delivered, std::optional<PnError> untold) {
  if (standing.in_roster(peer) || standing.own_account_device(peer) || !standing.paired(peer)) {
    // Never enters the store; it only carries the sink and the held-back failure to tell_untold.
    ParkedSend dropped{{}, std::move(sink), session_id, now_ms, {}, std::move(untold)};
    tell_untold(dropped);
    return false;
  }
  parked.park(peer, std::move(files), std::move(sink), session_id, now_ms, std::move(delivered), std::move(untold));
  return true;
}

bool resume_for_peer(ParkedSessions& parked, PeerStanding& standing, const std::string& peer, ParkedRetry retry) {
  // The entry leaves the store before the standing is checked, so a refusal below drops the send
  // for good, and two sightings at once cannot both start it.
  auto entry = parked.take(peer);
  if (!entry) return false;
  if (!standing.paired(peer) || standing.in_roster(peer)) {
    tell_untold(*entry);
    return false;
  }
  // A send whose page was told it waits has its failure still to tell.
  const bool told = !entry->untold.has_value();
  ParkedRetryJob job{peer, std::move(*entry)};
  job.failure_told = told;
  // The detached thread outlives this call, so its lambda shares ownership of the job.
  auto shared = std::make_shared<ParkedRetryJob>(std::move(job));
  auto thread = spawn_os_thread("pn-parked-retry", [retry = std::move(retry), shared] { retry(std::move(*shared)); });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
  return true;
}

}  // namespace pn::sessions
