/*
 * Serves one peer's relay wire for as long as it stays open, one transfer at a time. The loop
 * reads a line, builds a driver for it with a fresh lease on the wire, and does not read again
 * until that driver has ended and its lease is released. Thus the wire passes back and forth
 * between listener and driver. The session owner is held weakly and looked up for each line.
 */
#include "session/signal/relay_listener.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/notify.hpp"

namespace pn::signal_service {

namespace {

constexpr std::string_view kHandedBack = "relay wire handed back to its listener";

// Stores the result outside the race, so a line that arrived is still found when the other side of
// the race finished first.
asio::awaitable<void> recv_into(ControlTransportHandle wire, std::optional<Result<ControlMessage>>& slot) {
  auto op = wire->recv();
  slot.emplace(co_await std::move(op));
}

// One transfer's hold on the peer's relay wire. The wire outlives every
// transfer, so a settled one ends by its own account; once released, a
// receive still waiting ends without taking a line (one the session's
// mirror left running included), and the peer's next line is the
// listener's again.
class RelayLease final : public ControlTransport {
 public:
  explicit RelayLease(ControlTransportHandle wire) : wire_(std::move(wire)) {}
  asio::awaitable<Status> send(const ControlMessage& message) override {
    auto op = wire_->send(message);
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<ControlMessage>> recv() override {
    using namespace boost::asio::experimental::awaitable_operators;
    // The ticket is taken before the flag is read: a release before the check shows in the flag,
    // and a later one is left to the wait on the ticket.
    const auto ticket = released_.arm();
    if (released_flag_.load()) co_return fail(ErrorKind::Transport, std::string(kHandedBack));
    std::optional<Result<ControlMessage>> got;
    // A line the wire brought is returned, also when the release came too.
    auto race = recv_into(wire_, got) || released_.wait(ticket);
    const auto first = co_await std::move(race);
    // A received line wins over a release. An error counts only if the receive ended first;
    // otherwise it may be just the cancelled loser of the race, and the handed-back error is
    // returned.
    if (got && (*got || first.index() == 0)) co_return std::move(*got);
    co_return fail(ErrorKind::Transport, std::string(kHandedBack));
  }
  bool kept_past_session() const override { return true; }
  void release_kept_links() override {
    // The flag is set before the wake-up and is not cleared again, so later receives on this lease
    // fail at once.
    released_flag_.store(true);
    released_.notify_all();
  }

 private:
  ControlTransportHandle wire_;
  std::atomic<bool> released_flag_{false};
  async_runtime::Notify released_;
};

}  // namespace

boost::asio::awaitable<void> serve_relay_peer(std::weak_ptr<SessionOwner> owner, std::string peer,
                                              ControlTransportHandle transport) {
  std::optional<control::SealSaltAdv> advert;
  for (;;) {
    auto next = recv_boxed(transport);
    Result<ControlMessage> got = co_await std::move(next);
    if (!got) {
      const PnError& e = got.error();
      // The closed wire is told apart by its exact message text, which must match what the
      // transport reports; otherwise the loop would go on reading a dead wire.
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
    auto lease = std::make_shared<RelayLease>(transport);
    if (const auto* salt = got->get_if<control::SealSaltAdv>()) {
      advert = *salt;
      continue;
    } else if (const auto* candidates = got->get_if<control::Candidates>()) {
      if (!session) co_return;
      driver.emplace(session->run_nearby_receive(NearbyReceiveInput{lease, peer, *candidates, advert}));
    } else if (const auto* hello = got->get_if<control::SessionHello>()) {
      if (!session) co_return;
      driver.emplace(session->run_same_account_receive(SameAccountReceiveInput{lease, peer, *hello}));
    } else {
      continue;
    }
    session.reset();
    // An advert serves one transfer: the next one starts without it unless the peer sends another.
    advert.reset();
    Status outcome = co_await std::move(*driver);
    lease->release_kept_links();
    if (!outcome)
      log::debug(log_targets::wire_server_signal, {{"err", outcome.error().display()}, {"peer", peer}},
                 "server recv listener: this transfer failed, still serving the peer");
  }
}

}  // namespace pn::signal_service
