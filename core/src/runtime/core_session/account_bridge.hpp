#pragma once
// The account bridge's hints (account_bridge.cpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "services/discovery/service.hpp"

namespace pn {
class CoreSession;
}

namespace pn::account_bridge {

inline constexpr std::int64_t kHintTtlMs = 120'000;
inline constexpr std::int64_t kPassPeriodMs = 30'000;

bool is_expired(std::int64_t now, const discovery::AccountBridgeState::Entry& e, std::int64_t ttl_ms);
// A peer's connection came in from `remote`; ignored while discovery never
// started (no hub).
void on_inbound_sighting(CoreSession& s, const std::string& device_id, const boost::asio::ip::tcp::endpoint& remote);
// One pass: expired entries retired (their LAN hints taken back), lost hints fed again.
void retire_and_reassert(CoreSession& s);
boost::asio::awaitable<void> hints_loop(std::weak_ptr<CoreSession> s, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace pn::account_bridge
