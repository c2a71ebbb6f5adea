#pragma once
// What the receive gate reads, as pure rules: whether the friend graph was
// reconciled recently enough, the accounts whose offers this device
// accepted in the last two minutes, and whether a contact may reach this
// device.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "services/friends/contact_store.hpp"

namespace pn::friends {

inline constexpr std::int64_t kGraphFreshSecs = 900;
inline constexpr std::int64_t kPreauthMs = 120'000;
inline constexpr std::size_t kAcceptedOfferCap = 64;

struct RecvGateVerdict {
  bool has_account = false;
  bool auto_accept = false;
  bool graph_fresh = false;
  bool preauth = false;
  friend bool operator==(const RecvGateVerdict&, const RecvGateVerdict&) = default;
};

// Reconciled at most 900 s before `now_s`. Never (0), a negative time and a
// time ahead of the clock are stale: a clock that went back must not keep
// auto-accept open.
bool graph_fresh(std::int64_t reconciled_at_s, std::int64_t now_s);

// The accounts whose offers were accepted, with the wall-clock
// milliseconds of the acceptance, oldest first; at most 64.
class AcceptedOffers {
 public:
  // Purges, evicts the oldest at the cap, then sets the account's time.
  void record(const std::string& account_id, std::int64_t now_ms);
  // Purges entries older than 120000 ms (an age below zero counts as 0),
  // then whether the account is still there.
  bool preauthorised(const std::string& account_id, std::int64_t now_ms);
  // An accept that no longer stands admits nothing.
  void withdraw(const std::string& account_id);
  std::size_t size() const { return at_.size(); }

 private:
  void purge(std::int64_t now_ms);
  std::map<std::string, std::int64_t> at_;
  std::deque<std::string> order_;
};

// Whether a contact may reach this device: no record yes; blocked or
// removed no; a friend with an empty list yes, else only when the list
// names this device.
bool device_allowed(const std::optional<ContactRecord>& raw_record, const std::string& own_device_id);

}  // namespace pn::friends
