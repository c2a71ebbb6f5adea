#include "session/signal/relay_listener.hpp"

#include <optional>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::signal_service {

namespace {
}  // namespace

boost::asio::awaitable<void> serve_relay_peer(std::weak_ptr<SessionOwner> owner, std::string peer,
                                              ControlTransportHandle transport) {
  std::optional<control::SealSaltAdv> advert;
  for (;;) {
    auto next = recv_boxed(transport);
    Result<ControlMessage> got = co_await std::move(next);
    if (!got) {
      const PnError& e = got.error();
      if (e.kind() == ErrorKind::Transport && e.message() == "signal wire closed") {
        log::debug(log_targets::wire_server_signal, {{"err", e.display()}, {"peer", peer}},
                   "server recv listener exiting: the relay demux wire closed");
        co_return;
      }
      if (e.kind() == ErrorKind::Cancelled) co_return;
      log::debug(log_targets::wire_server_signal, {{"err", e.display()}, {"peer", peer}},
                 "server recv listener: non-terminal relay error, still listening");
      continue;
    }
    std::optional<asio::awaitable<Status>> driver;
    auto session = owner.lock();
    if (const auto* salt = got->get_if<control::SealSaltAdv>()) {
      advert = *salt;
      continue;
    } else if (const auto* candidates = got->get_if<control::Candidates>()) {
      if (!session) co_return;
      driver.emplace(session->run_nearby_receive(NearbyReceiveInput{transport, peer, *candidates, advert}));
    } else if (const auto* hello = got->get_if<control::SessionHello>()) {
      if (!session) co_return;
      driver.emplace(session->run_same_account_receive(SameAccountReceiveInput{transport, peer, *hello}));
    } else {
      continue;
    }
    session.reset();
    advert.reset();
    Status outcome = co_await std::move(*driver);
    if (!outcome)
      log::debug(log_targets::wire_server_signal, {{"err", outcome.error().display()}, {"peer", peer}},
                 "server recv listener: this transfer failed, still serving the peer");
  }
}

}  // namespace pn::signal_service
