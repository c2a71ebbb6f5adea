/*
 * Time and list checks for incoming offers. Accepted offers live in a map of times and a queue of
 * ids, which have to name the same accounts.
 */
#include "services/friends/recv_gate.hpp"

#include <algorithm>

namespace pn::friends {

bool graph_fresh(std::int64_t reconciled_at_s, std::int64_t now_s) {
  if (reconciled_at_s <= 0) return false;
  // An age of 900 s still passes, 901 does not.
  const std::int64_t age = now_s - reconciled_at_s;
  return age >= 0 && age < kGraphFreshSecs + 1;
}

void AcceptedOffers::purge(std::int64_t now_ms) {
  for (auto it = at_.begin(); it != at_.end();) {
    const std::int64_t age = std::max<std::int64_t>(0, now_ms - it->second);
    it = age > kPreauthMs ? at_.erase(it) : std::next(it);
  }
  // Purged ids must leave the queue too, or a later accept would queue the account twice.
  std::erase_if(order_, [&](const std::string& a) { return !at_.contains(a); });
}

void AcceptedOffers::record(const std::string& account_id, std::int64_t now_ms) {
  purge(now_ms);
  if (!at_.contains(account_id)) {
    while (at_.size() >= kAcceptedOfferCap && !order_.empty()) {
      at_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(account_id);
  }
  // A repeated accept renews the time but keeps the account's place in the queue.
  at_[account_id] = now_ms;
}

void AcceptedOffers::withdraw(const std::string& account_id) {
  at_.erase(account_id);
  std::erase(order_, account_id);
}

bool AcceptedOffers::preauthorised(const std::string& account_id, std::int64_t now_ms) {
  purge(now_ms);
  return at_.contains(account_id);
}

bool device_allowed(const std::optional<ContactRecord>& raw, const std::string& own_device_id) {
  if (!raw) return true;
  if (raw->level != ContactLevel::Friend) return false;
  if (raw->device_acl.empty()) return true;
  return std::find(raw->device_acl.begin(), raw->device_acl.end(), own_device_id) != raw->device_acl.end();
}

}  // namespace pn::friends
