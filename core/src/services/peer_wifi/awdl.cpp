/*
 * Runs the awdl steps of a formation attempt on the bridge and link the registry holds at the
 * moment of each call. An empty optional means the step succeeded. adopt does not check that
 * adoption_token ran, so that order is the caller's to keep.
 */
#include "services/peer_wifi/awdl.hpp"

#include <fmt/format.h>

#include "obs/log/log.hpp"

namespace pn::peer_wifi::awdl {

namespace {
constexpr std::string_view kStage = "awdl";
}  // namespace

bool has_bridge(platform::awdl::AwdlRegistry& registry) { return registry.bridge() && registry.link(); }

std::optional<PeerWifiError> adoption_token(platform::awdl::AwdlRegistry& registry,
                                            const control::PeerWifiCapsAdv& local,
                                            const control::PeerWifiCapsAdv& peer) {
  if (!local.awdl_token || !peer.awdl_token)
    return StageFailed{std::string(kStage), "this formation attempt carries no adoption token"};
  // With no link registered the tokens go nowhere, yet the step still succeeds.
  if (auto link = registry.link()) link->adopt_tokens(*local.awdl_token, *peer.awdl_token);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<PeerWifiError>> adopt(platform::awdl::AwdlRegistry& registry,
                                                           std::shared_ptr<Clock> clock) {
  if (auto link = registry.link()) link->arm();
  const std::int64_t deadline = clock->monotonic_ms() + kLinkUpLimitMs;
  for (;;) {
    // Tested before the deadline, so a link that came up during the last sleep still counts. The
    // registry is asked anew each round, so a bridge registered meanwhile is noticed.
    if (auto bridge = registry.bridge(); bridge && bridge->has_platform_link()) co_return std::nullopt;
    if (clock->monotonic_ms() >= deadline) break;
    co_await clock->sleep_for(kLinkUpPoll);
  }
  log::debug(kLog, {{"limit_s", std::to_string(kLinkUpLimitMs / 1000)}}, "the awdl peer link never came up");
  co_return StageFailed{std::string(kStage), fmt::format("no peer link within {}s", kLinkUpLimitMs / 1000)};
}

PeerWifiError display_error(const PnError& error) { return StageFailed{std::string(kStage), error.message()}; }

}  // namespace pn::peer_wifi::awdl
