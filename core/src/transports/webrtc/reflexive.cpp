#include "transports/webrtc/reflexive.hpp"

#include <boost/asio/this_coro.hpp>

namespace pn::transports::webrtc {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe_reflexive(ReflexiveCache& cache,
                                                                                   const WebRtcEnv& env,
                                                                                   const LanIpv4& lan_ipv4) {
  auto servers = ice_servers(env.turn, env.clock->unix_now_ms() / 1000);
  const auto lan = lan_ipv4 ? lan_ipv4() : std::nullopt;
  {
    auto slot = cache.slot.lock();
    if (*slot && (*slot)->lan_ipv4 == lan) co_return std::pair{(*slot)->lane, (*slot)->address};
  }
  auto first = std::make_shared<OneShot<std::string>>();
  PeerHandlers h;
  h.local_candidate = [first](std::optional<Candidate> c) {
    if (c) first->set(c->candidate);
  };
  auto pc = build_webrtc_api(env, servers, std::move(h));
  if (!pc) co_return std::nullopt;
  auto channel = (*pc)->create_data_channel(kDataChannelLabel);
  // Gathering starts with the local description; failures leave nothing to wait for.
  auto offer = std::make_shared<OneShot<Result<std::string>>>();
  (*pc)->create_offer([offer](Result<std::string> sdp) { offer->set(std::move(sdp)); });
  auto sdp = co_await offer->wait(*env.clock, env.clock->monotonic_ms() + kProbeWait.count());
  if (sdp.value && *sdp.value) {
    auto set = std::make_shared<OneShot<Status>>();
    (*pc)->set_local_description(SdpType::Offer, **sdp.value, [set](Status s) { set->set(std::move(s)); });
    (void)co_await set->wait(*env.clock, env.clock->monotonic_ms() + kProbeWait.count());
  }
  auto got = co_await first->wait(*env.clock, env.clock->monotonic_ms() + kProbeWait.count());
  spawn_close(co_await asio::this_coro::executor, *pc, env.clock);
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
  if (fields.size() < 6) co_return std::nullopt;
  ReflexiveEntry e{lan, "server-p2p", fields[4] + ":" + fields[5]};
  *cache.slot.lock() = e;
  co_return std::pair{e.lane, e.address};
}

}  // namespace pn::transports::webrtc
