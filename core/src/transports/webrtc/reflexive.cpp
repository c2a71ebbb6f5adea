/*
 * Finds one local candidate address of this device by ICE gathering and caches it under the
 * current LAN IPv4 address. A cache hit returns before any gathering starts. Otherwise the first
 * candidate line passes through a one-shot slot to the waiting coroutine, which splits and stores
 * it. A failed probe leaves the cache unchanged.
 */
#include "transports/webrtc/reflexive.hpp"


namespace pn::transports::webrtc {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe_reflexive(ReflexiveCache& cache,
                                                                                   const WebRtcEnv& env,
                                                                                   const LanIpv4& lan_ipv4) {
  auto servers = ice_servers(env.turn, env.clock->unix_now_ms() / 1000);
  const auto lan = lan_ipv4 ? lan_ipv4() : std::nullopt;
  {
    // The block ends before the first co_await, so the lock is not held while gathering.
    auto slot = cache.slot.lock();
    if (*slot && (*slot)->lan_ipv4 == lan) co_return std::pair{(*slot)->lane, (*slot)->address};
  }
  auto config = peer_config(env, servers);
  if (!config) co_return std::nullopt;
  auto first = std::make_shared<OneShot<std::string>>();
  auto gather = env.gather ? env.gather : program_gather(env.clock, kProbeWait);
  // The callback co-owns the slot, which therefore outlives this coroutine if a candidate arrives
  // late.
  auto starting = gather(*config, [first](std::optional<std::string> c) {
    if (c) first->set(std::move(*c));
  });
  auto gathering = co_await std::move(starting);
  if (!gathering) co_return std::nullopt;
  auto got = co_await first->wait(*env.clock, env.clock->monotonic_ms() + kProbeWait.count());
  (*gathering)->stop();
  if (got.status != ShotStatus::Value) co_return std::nullopt;

  std::vector<std::string> fields;
  std::string_view line = *got.value;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t\r\n");
    fields.emplace_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  // "candidate:1 1 udp 99 peer.local 5000" has just the six fields needed and gives
  // "peer.local:5000".
  if (fields.size() < 6) co_return std::nullopt;
  ReflexiveEntry e{lan, "server-p2p", fields[4] + ":" + fields[5]};
  *cache.slot.lock() = e;
  co_return std::pair{e.lane, e.address};
}

}  // namespace pn::transports::webrtc
