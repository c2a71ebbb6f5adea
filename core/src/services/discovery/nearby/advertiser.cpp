#include "services/discovery/nearby/advertiser.hpp"

#include "obs/log/log.hpp"

namespace pn::nearby {

namespace asio = boost::asio;

NearbyAdvert advert_of(const NearbyAdvertFields& f, std::vector<std::string> tokens) {
  NearbyAdvert a;
  a.alias = f.alias;
  a.device_type = f.device_type;
  a.fingerprint = f.fingerprint;
  a.pel.device_id = f.device_id;
  a.pel.type = f.type;
  a.pel.control_addr = f.control_addr;
  a.identity_token = f.identity_token;
  if (!tokens.empty()) a.friend_tokens = std::move(tokens);
  return a;
}

asio::awaitable<void> advert_loop(std::chrono::milliseconds period, std::shared_ptr<NearbyAdvertContext> ctx,
                                  discovery::StopFlag stop) {
  Clock& clock = *ctx->clock;
  discovery::FaultTracker tracker;
  const auto slice = period / 4;
  while (!stop->load()) {
    std::optional<std::string> datagram;
    std::vector<boost::asio::ip::address> targets;
    if (ctx->visibility->is_visible_now()) {
      datagram = advert_of(ctx->fields, ctx->sources ? ctx->sources->friend_tokens() : std::vector<std::string>{})
                     .to_json();
      if (ctx->visible_targets) targets = ctx->visible_targets->targets();
    } else if (auto dark = ctx->sources ? ctx->sources->dark_announce() : std::nullopt) {
      datagram = advert_of(dark->fields, std::move(dark->tokens)).to_json();
      if (ctx->dark_targets) targets = ctx->dark_targets->targets();
    }

    if (datagram) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram->data()), datagram->size());
      bool carried = false;
      for (const auto& t : targets) {
        if (auto r = ctx->socket->send_unicast(bytes, t); r)
          carried = true;
        else
          pn::log::debug(discovery::kTarget, {{"target", t.to_string()}}, "unicast advert supplement failed: {}",
                         r.error().display());
      }
      if (auto r = ctx->socket->send_multicast(bytes); !r) {
        if (carried) {
          pn::log::debug(discovery::kTarget, "multicast advert refused; the unicast supplement carried it: {}",
                         r.error().display());
        } else {
          auto outcome = co_await discovery::handle_transport_fault(clock, r.error(), *ctx->socket, stop, tracker,
                                                                    "nearby advert send");
          if (std::holds_alternative<discovery::FaultStop>(outcome)) co_return;
          if (auto* e = std::get_if<PnError>(&outcome)) {
            stop->store(true);
            pn::log::warn(discovery::kTarget, "nearby advert loop stopped — discovery socket unusable: {}",
                          e->display());
            co_return;
          }
          continue;
        }
      }
    }

    tracker.reset();
    for (int i = 0; i < 4; ++i) {
      if (stop->load()) co_return;
      if (!co_await clock.sleep_for(slice)) co_return;
    }
  }
}

}  // namespace pn::nearby
