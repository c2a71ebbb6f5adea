/*
 * Keeps the last pushed online set and the current client view, each under its own lock, and
 * derives each roster device's presence from them in reconcile(). Setting either through
 * replace_online() or publish_client() leaves the rows alone, so the caller runs reconcile() when
 * they should follow; apply_online() does so itself.
 */
#include "session/signal/same_account_rows.hpp"

#include <algorithm>

#include "obs/log/log.hpp"

namespace pn::signal_service {

namespace {
constexpr std::string_view kSignalTarget = "pn::wire::server_signal";
}

SameAccountRows::SameAccountRows(std::shared_ptr<Clock> clock, std::shared_ptr<account_link::LinkBook> link,
                                 std::shared_ptr<UnifiedDevices> devices,
                                 std::shared_ptr<roster_service::RosterNames> roster)
    : clock_(std::move(clock)), link_(std::move(link)), devices_(std::move(devices)), roster_(std::move(roster)) {}

std::optional<std::set<std::string>> SameAccountRows::online() { return *online_.lock(); }

void SameAccountRows::replace_online(std::optional<std::set<std::string>> online) {
  *online_.lock() = std::move(online);
}

void SameAccountRows::apply_online(const std::vector<std::string>& ids) {
  // The raw list is measured before duplicates fall out: 512 ids pass, 513 are refused.
  if (ids.size() > kMaxOnlineSet) {
    log::warn(kSignalTarget, {{"count", std::to_string(ids.size())}, {"max", std::to_string(kMaxOnlineSet)}},
              "device_presence online set exceeds the roster ceiling — frame ignored");
    return;
  }
  *online_.lock() = std::set<std::string>(ids.begin(), ids.end());
  reconcile();
}

std::shared_ptr<SignalClient> SameAccountRows::registered_client() {
  auto v = view_.lock();
  if (*v && (*v)->registered()) return *v;
  return nullptr;
}

void SameAccountRows::publish_client(std::shared_ptr<SignalClient> client) { *view_.lock() = std::move(client); }

void SameAccountRows::reconcile() {
  // Works on a copy, so the lock is not held during the calls into the device list.
  const std::optional<std::set<std::string>> set = online();
  const bool registered = registered_client() != nullptr;

  enum class Mode { FollowSet, OnlineIfRowed, AllOffline, Nothing } mode;
  if (registered) {
    mode = set ? Mode::FollowSet : Mode::OnlineIfRowed;
  } else if (set) {
    const std::int64_t now = clock_->unix_now_ms() / 1000;
    // With a last heartbeat at 1000 s, the set is still followed at 1060 and is stale at 1061. A
    // stamp ahead of the clock counts as fresh.
    const std::int64_t last = link_->last_heartbeat_s();
    // Saturating difference: a far-past stamp is simply stale.
    const bool stale = now >= last ? (now - last >= kHeartbeatStaleS) : false;
    mode = stale ? Mode::AllOffline : Mode::FollowSet;
  } else {
    mode = Mode::Nothing;
  }
  if (mode == Mode::Nothing || !devices_ || !roster_) return;

  std::vector<std::string> rowed;
  if (mode == Mode::OnlineIfRowed) {
    // Sorted for the binary search below, which decides whether a roster device has a row to mark.
    rowed = devices_->device_ids();
    std::sort(rowed.begin(), rowed.end());
    rowed.erase(std::unique(rowed.begin(), rowed.end()), rowed.end());
  }
  for (const auto& [id, name] : roster_->cert_ids()) {
    switch (mode) {
      // Both ways into this mode require a set, so the dereference holds. An empty set puts the
      // whole roster offline.
      case Mode::FollowSet: devices_->set_server_presence(id, set->contains(id), name); break;
      case Mode::AllOffline: devices_->set_server_presence(id, false, name); break;
      case Mode::OnlineIfRowed:
        if (std::binary_search(rowed.begin(), rowed.end(), id)) devices_->set_server_presence(id, true, name);
        break;
      case Mode::Nothing: break;
    }
  }
}

}  // namespace pn::signal_service
