#pragma once
// A send can fail because the two devices disagree about the trust lane
// between them (a stale roster or friend graph on one side). The heal
// refreshes this device's trust state and, when that changed how it sees the
// peer, runs the attempt once more. Also the failure classes the ladders
// use to tell a stranded anchor from a terminal failure.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn::outbound {

enum class FailureClass : std::uint8_t { Other = 0, Stranded = 1, TrustLane = 2 };
FailureClass classify_failure(const PnError& e);

// The candidate-exchange failures that mark a BLE link stranded are
// pn::is_candidate_exchange_failure (services/pairing/pairing_service.hpp).

// How this device sees a peer: relation (0 own account, 1 friend, 2 paired)
// and the account id; none when it knows nothing of it.
struct PeerTrust {
  std::uint8_t relation = 0;
  std::string account_id;
  friend bool operator==(const PeerTrust&, const PeerTrust&) = default;
};

// At most one heal per peer in 30 s of wall time; 256 peers remembered.
class HealCooldowns {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::int64_t kCooldownSecs = 30;
  // Whether a heal may run at `now_secs`; records it when it may.
  bool take(const std::string& peer, std::int64_t now_secs);
  std::size_t size() const;

 private:
  struct Book {
    std::map<std::string, std::int64_t, std::less<>> last;
    std::deque<std::string> order;
  };
  mutable Mutex<Book> book_{"heal cooldowns lock"};
};

// What the heal asks of the core: each refresh step is best effort and
// reports its failure text, logged and swallowed.
class HealHost {
 public:
  virtual ~HealHost() = default;
  virtual std::optional<PeerTrust> classify_device(const std::string& peer) = 0;
  virtual Status pull_roster() = 0;
  virtual Status refresh_friend_graph() = 0;
  // The account the peer's device belongs to, when known.
  virtual std::optional<std::string> account_of_device(const std::string& peer) = 0;
  virtual std::string own_account_id() = 0;
  // Fetches and stores the friend account's device keys.
  virtual Status refetch_friend_keys(const std::string& account_id) = 0;
  virtual std::int64_t unix_now_secs() = 0;
  virtual HealCooldowns& cooldowns() = 0;
};

// The three refresh steps, in order; never fails.
void heal_trust_lane(HealHost& host, const std::string& peer);

// Runs `attempt`; a trust-lane divergence is healed and retried once when
// the heal changed the peer's trust snapshot. The listener hears the status
// notice (the label and "tier-mismatch") and the path dropped and restored.
template <class T>
Result<T> run_with_lane_heal(HealHost& host, const std::string& peer, const std::string& label,
                             const std::shared_ptr<TransferEventListener>& listener,
                             const std::function<Result<T>()>& attempt);

// The heal steps after a first attempt failed with `first` (H3 to H8), for
// callers that ran the first attempt inline.
template <class T>
Result<T> heal_and_retry(HealHost& host, const std::string& peer, const std::string& label,
                         const std::shared_ptr<TransferEventListener>& listener, const std::optional<PeerTrust>& before,
                         PnError first, const std::function<Result<T>()>& attempt);

namespace detail {
// H3 to H7; true when the attempt should run again.
bool heal_before_retry(HealHost& host, const std::string& peer, const std::string& label,
                       const std::shared_ptr<TransferEventListener>& listener, const std::optional<PeerTrust>& before,
                       const PnError& first);
}  // namespace detail

template <class T>
Result<T> heal_and_retry(HealHost& host, const std::string& peer, const std::string& label,
                         const std::shared_ptr<TransferEventListener>& listener, const std::optional<PeerTrust>& before,
                         PnError first, const std::function<Result<T>()>& attempt) {
  if (!detail::heal_before_retry(host, peer, label, listener, before, first)) return fail(std::move(first));
  return attempt();
}

template <class T>
Result<T> run_with_lane_heal(HealHost& host, const std::string& peer, const std::string& label,
                             const std::shared_ptr<TransferEventListener>& listener,
                             const std::function<Result<T>()>& attempt) {
  const auto before = host.classify_device(peer);
  auto first = attempt();
  if (first || classify_failure(first.error()) != FailureClass::TrustLane) return first;
  return heal_and_retry<T>(host, peer, label, listener, before, std::move(first.error()), attempt);
}

}  // namespace pn::outbound
