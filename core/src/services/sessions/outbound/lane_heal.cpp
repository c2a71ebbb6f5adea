/*
 * Sorts send failures into classes and, for a trust-lane mismatch, refreshes local trust data
 * before one retry. heal_before_retry tells the listener, asks the per-peer cooldown whether the
 * server may be queried, runs heal_trust_lane if so, then compares the peer's trust with its
 * earlier value. The result tells the caller whether anything changed that makes a retry
 * worthwhile.
 */
#include "services/sessions/outbound/lane_heal.hpp"

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::outbound {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

FailureClass classify_failure(const PnError& e) {
  const std::string_view m = e.message();
  // Classification rests on message text, so rewording one of these errors where it is raised
  // turns it into Other, which ends the ladder instead of falling through.
  if (e.kind() == ErrorKind::Protocol) {
    if (m.starts_with("trust-lane mismatch")) return FailureClass::TrustLane;
    if (contains(m, "no session-ack after hello retransmits") || contains(m, "peer wire is still serving a previous session") ||
        contains(m, "no cert-KEX responder on this rung"))
      return FailureClass::Stranded;
    return FailureClass::Other;
  }
  if (e.kind() == ErrorKind::Transport &&
      (m.starts_with("peer did not return candidates within") ||
       m.starts_with("control wire failed during the candidate exchange") || m.starts_with("direct wi-fi link not formed")))
    return FailureClass::Stranded;
  return FailureClass::Other;
}

bool HealCooldowns::take(const std::string& peer, std::int64_t now_secs) {
  auto book = book_.lock();
  auto it = book->last.find(peer);
  const std::int64_t last = it == book->last.end() ? 0 : it->second;
  // A refusal leaves the stored time alone, so repeated calls do not extend the cooldown.
  if (now_secs - last < kCooldownSecs) return false;
  if (it != book->last.end()) {
    it->second = now_secs;
    return true;
  }
  // Makes room by dropping the peers added first. order and last must name the same peers; a
  // repeat heal updates only the time and does not move a peer back in this queue.
  while (book->last.size() >= kCapacity && !book->order.empty()) {
    book->last.erase(book->order.front());
    book->order.pop_front();
  }
  book->order.push_back(peer);
  book->last.emplace(peer, now_secs);
  return true;
}

std::size_t HealCooldowns::size() const { return book_.lock()->last.size(); }

void heal_trust_lane(HealHost& host, const std::string& peer) {
  // Each step is best effort: a failure is logged and the next one still runs.
  if (auto s = host.pull_roster(); !s)
    log::debug(log_targets::svc_nearby, "lane heal: roster pull failed: {}", s.error().display());
  if (auto s = host.refresh_friend_graph(); !s)
    log::debug(log_targets::svc_nearby, "lane heal: friend graph refresh failed: {}", s.error().display());
  const auto account = host.account_of_device(peer);
  if (account && *account != host.own_account_id()) {
    if (auto s = host.refetch_friend_keys(*account); !s)
      log::debug(log_targets::svc_nearby, "lane heal: friend key re-fetch failed: {}", s.error().display());
  }
}

namespace detail {

bool heal_before_retry(HealHost& host, const std::string& peer, const std::string& label,
                       const std::shared_ptr<TransferEventListener>& listener, const std::optional<PeerTrust>& before,
                       const PnError& first) {
  log::warn(log_targets::svc_nearby, {{"device", peer}, {"error", first.display()}},
            "trust-lane divergence — refreshing local trust state and retrying once");
  if (listener) {
    listener->on_note_pair(label, "tier-mismatch");
    listener->on_path_dropped(label, "");
  }
  if (host.cooldowns().take(peer, host.unix_now_secs()))
    heal_trust_lane(host, peer);
  else
    log::debug(log_targets::svc_nearby, {{"device", peer}},
               "lane heal: trust refresh for this peer is in cooldown — not re-querying the server");
  if (listener) listener->on_path_restored(label, "", 0);
  // Classified again even in cooldown, since trust may have changed after before was taken. Two
  // empty values compare equal and also mean no retry.
  const auto after = host.classify_device(peer);
  if (before == after) {
    log::warn(log_targets::svc_nearby, {{"device", peer}},
              "the refresh changed nothing — the divergence is not ours to fix");
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace pn::outbound
