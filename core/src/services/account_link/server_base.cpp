#include "services/account_link/server_base.hpp"

#include <array>
#include <limits>
#include <utility>

namespace pn::account_link {

Result<std::string> server_base_url(const std::optional<std::string>& signal_url) {
  if (!signal_url) return fail(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server");
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> schemes{{
      {"wss://", "https"}, {"ws://", "http"}, {"https://", "https"}, {"http://", "http"}}};
  const std::string_view url = *signal_url;
  for (const auto& [prefix, scheme] : schemes) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return std::string(scheme) + "://" + std::string(authority);
  }
  return *signal_url;
}

bool server_live(std::int64_t now_s, std::int64_t last_heartbeat_s) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_s, last_heartbeat_s, &age))
    age = last_heartbeat_s < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return age < kServerLiveWindowS;
}

LinkStatus link_status(LinkState link, std::int64_t last_server_contact_s, std::int64_t last_friend_reconcile_s,
                       std::int64_t last_heartbeat_s, const Clock& clock) {
  LinkStatus s;
  static_cast<LinkState&>(s) = std::move(link);
  s.last_server_contact_secs = last_server_contact_s;
  s.last_friend_reconcile_secs = last_friend_reconcile_s;
  s.server_live = server_live(clock.unix_now_ms() / 1000, last_heartbeat_s);
  return s;
}

Result<std::string> LinkCells::base_url() {
  std::optional<std::string> url = *signal_url.lock();
  return server_base_url(url);
}

LinkStatus LinkCells::status(LinkState link, std::int64_t last_heartbeat_s, const Clock& clock) const {
  return link_status(std::move(link), static_cast<std::int64_t>(last_server_contact->load()),
                     last_friend_reconcile.load(), last_heartbeat_s, clock);
}

}  // namespace pn::account_link
