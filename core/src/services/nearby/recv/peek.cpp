/*
 * Reads control messages in a loop until one of them, the deadline or a wire failure decides the
 * outcome, and returns that as a RungPeek. Nothing is kept between calls: the caller acts on the
 * outcome and calls again with whatever budget is left.
 */
#include "services/nearby/recv/peek.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::nearby::recv::peek {

namespace {
}

std::string expired_text(std::chrono::milliseconds budget) {
  const auto ms = budget.count();
  std::string secs = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps leading zeros in the fraction: 1050 ms leaves 50, which becomes "1050",
    // then "050", then "05", giving "1.05s".
    std::string f = std::to_string(1000 + frac).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  return "rung-peek: no rung selected within " + secs + "s";
}

boost::asio::awaitable<RungPeek> peek_rung(Clock& clock, std::chrono::milliseconds budget, std::string session_id,
                                           ControlTransportHandle transport) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string sid12 = session_id.substr(0, 12);
  // One deadline for the whole budget: messages that are skipped do not extend it.
  const std::int64_t deadline = clock.monotonic_ms() + std::max<std::int64_t>(budget.count(), 0);
  std::vector<ControlMessage> buffered;
  auto expired = [&]() -> RungPeek {
    log::debug(log_targets::svc_nearby, {{"session", sid12}, {"budget_ms", std::to_string(budget.count())}},
               "rung-peek: negotiation budget expired with no rung selection — ending the driver (control stays up)");
    return Expired{PnError::transport(expired_text(budget))};
  };
  for (;;) {
    // Checked before each read, so a steady stream of skipped messages cannot keep the loop going
    // past the deadline.
    if (clock.monotonic_ms() >= deadline) co_return expired();
    auto race = sessions::race_recv<ControlMessage>(recv_boxed(transport), clock.sleep_until(deadline));
    auto first = co_await std::move(race);
    if (!first.got) {
      // Neither a message nor a timeout means the wait itself was cancelled, which must not be
      // reported as the sender running out of time.
      if (!first.timed_out) co_return WireError{PnError::cancelled()};
      co_return expired();
    }
    auto got = std::move(*first.got);
    if (!got) co_return WireError{got.error()};
    ControlMessage m = std::move(*got);
    switch (m.kind()) {
      case control::ControlKind::SessionHello:
      case control::ControlKind::WebrtcOffer:
        co_return Rung{std::move(m), std::move(buffered)};
      case control::ControlKind::WebrtcAnswer:
      case control::ControlKind::WebrtcIce:
        // Past the limit of 64, further signalling is dropped while reading goes on, so the peer
        // cannot grow the buffer without bound.
        if (buffered.size() < kMaxBufferedSignals)
          buffered.push_back(std::move(m));
        else
          log::debug(log_targets::svc_nearby, {{"session", sid12}},
                     "rung-peek: webrtc-signaling buffer full; dropping excess");
        continue;
      case control::ControlKind::Candidates:
        // The id is not compared with the current one, so a repeat of the same exchange is
        // reported as well.
        co_return NewCandidates{m.get_if<control::Candidates>()->session_id};
      case control::ControlKind::UnknownPeer:
        co_return UnknownPeer{};
      case control::ControlKind::QuickShareEnd:
        co_return QuickShareEnd{};
      case control::ControlKind::PeerWifiCaps:
        co_return PeerWifiCaps{std::move(*m.get_if<control::PeerWifiCapsAdv>())};
      case control::ControlKind::PathHold:
        co_return PathHold{};
      case control::ControlKind::PathSwitch:
        // A switch meant for another session falls through to the skip below and leaves this
        // negotiation untouched.
        if (m.get_if<control::PathSwitch>()->session_id == session_id)
          co_return PathSwitch{std::move(*m.get_if<control::PathSwitch>())};
        [[fallthrough]];
      default:
        log::debug(log_targets::svc_nearby, {{"session", sid12}, {"kind", std::string(m.kind_name())}},
                   "rung-peek: unexpected control message before rung selection — skipped");
        continue;
    }
  }
}

}  // namespace pn::nearby::recv::peek
