#pragma once
// The rows of this account's devices on the unified list, as the signalling
// client sees them: the online set the server last pushed (under the
// roster's ceiling), the client as the session's verbs read it, and the
// pass that brings each roster device's relay presence in line with both.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "services/account_link/link_book.hpp"
#include "session/discovery/discovery.hpp"
#include "session/roster/roster_service.hpp"
#include "session/signal/presence.hpp"

namespace pn::signal_service {

inline constexpr std::size_t kMaxOnlineSet = 512;
// A heartbeat older than this no longer vouches for the online set.
inline constexpr std::int64_t kHeartbeatStaleS = 61;

class SameAccountRows {
 public:
  SameAccountRows(std::shared_ptr<Clock> clock, std::shared_ptr<account_link::LinkBook> link,
                  std::shared_ptr<UnifiedDevices> devices, std::shared_ptr<roster_service::RosterNames> roster);

  std::optional<std::set<std::string>> online();
  void replace_online(std::optional<std::set<std::string>> online);
  // A push of the devices online: taken (and the rows follow) unless it is
  // past the ceiling, which is logged and leaves the set as it was.
  void apply_online(const std::vector<std::string>& ids);

  // The client only while it holds a registered connection.
  std::shared_ptr<SignalClient> registered_client();
  void publish_client(std::shared_ptr<SignalClient> client);

  // Registered: the rows follow the online set, or without one every rowed
  // device is online. Not registered: a fresh heartbeat's set is followed,
  // a stale one's puts every device offline; without a set nothing changes.
  void reconcile();

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<account_link::LinkBook> link_;
  const std::shared_ptr<UnifiedDevices> devices_;
  const std::shared_ptr<roster_service::RosterNames> roster_;
  Mutex<std::optional<std::set<std::string>>> online_{"same-account online lock"};
  Mutex<std::shared_ptr<SignalClient>> view_{"signal client view lock"};
};

}  // namespace pn::signal_service
