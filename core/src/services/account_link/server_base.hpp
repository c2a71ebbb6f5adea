#pragma once
// The account server's base URL, derived from the configured signalling
// server URL, and the link status snapshot the page and the heartbeat read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/account_link/link_state.hpp"

namespace pn {

// The stored link with three times the session keeps.
struct LinkStatus : LinkState {
  std::int64_t last_server_contact_secs = 0;
  std::int64_t last_friend_reconcile_secs = 0;
  bool server_live = false;

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

namespace account_link {

// Scheme mapped (wss to https, ws to http, https and http kept), path, query
// and fragment dropped; a URL with none of the four schemes unchanged.
// InvalidArgument "no signal server configured; call set_signal_server"
// without one.
Result<std::string> server_base_url(const std::optional<std::string>& signal_url);

inline constexpr std::int64_t kServerLiveWindowS = 61;

// Whether the last successful heartbeat lies less than 61 s back (never
// before the first).
bool server_live(std::int64_t now_s, std::int64_t last_heartbeat_s);

// The snapshot from the link and the session's three times.
LinkStatus link_status(LinkState link, std::int64_t last_server_contact_s, std::int64_t last_friend_reconcile_s,
                       std::int64_t last_heartbeat_s, const Clock& clock);

// The session's values the base URL and the link status read, beside the
// last heartbeat time the presence heartbeat keeps. The signalling URL is
// written by the server address commands and the signalling client's start;
// the last contact (Unix seconds, shared with every account-server client
// the session hands out) by each successful account-server call, the
// registration and the heartbeat; the friend reconcile by the friends
// service.
struct LinkCells {
  Mutex<std::optional<std::string>> signal_url{"signal url lock"};
  const std::shared_ptr<std::atomic<std::uint64_t>> last_server_contact =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::int64_t> last_friend_reconcile{0};

  Result<std::string> base_url();
  LinkStatus status(LinkState link, std::int64_t last_heartbeat_s, const Clock& clock) const;
};

}  // namespace account_link
}  // namespace pn
