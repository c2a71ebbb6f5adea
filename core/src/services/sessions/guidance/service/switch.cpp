#include "services/sessions/guidance/service/switch.hpp"

#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::guidance {

std::string_view switch_reason_text(SwitchReason reason) {
  switch (reason) {
    case SwitchReason::Blocked: return "blocked";
    case SwitchReason::UserChoice: return "user-choice";
    case SwitchReason::PeerDeclined: return "peer-declined";
    case SwitchReason::TransferDeclined: return "transfer-declined";
  }
  return "user-choice";
}

std::optional<SwitchReason> parse_switch_reason(std::string_view text) {
  if (text == "blocked") return SwitchReason::Blocked;
  if (text == "user-choice") return SwitchReason::UserChoice;
  if (text == "peer-declined") return SwitchReason::PeerDeclined;
  if (text == "transfer-declined") return SwitchReason::TransferDeclined;
  return std::nullopt;
}

namespace {

// The request lives on the heap: g++ 12 destroys an aggregate moved into a
// coroutine's by-value parameter twice when the caller is itself a coroutine.
boost::asio::awaitable<bool> send_switch(std::shared_ptr<Registry> registry, std::shared_ptr<PathSwitchRequest> owned) {
  PathSwitchRequest& request = *owned;
  const std::uint32_t seq = registry->next_switch_seq(request.session_id);
  ControlMessage message(control::PathSwitch{request.session_id, std::string(lane_name(request.lane)),
                                             std::string(switch_reason_text(request.reason)), seq,
                                             std::move(request.offers), std::move(request.caps)});
  Status sent = fail(ErrorKind::Transport, "no control wire");
  if (request.wire) sent = co_await request.wire->send(message);
  if (sent) {
    obs::metrics::increment(metric::kGuidanceSwitchesSent);
    co_return true;
  }
  registry->forget_reported_lanes(request.session_id);
  log::debug("pn::svc::sessions", {{"session", request.session_id.substr(0, 8)}},
             "path switch not delivered: no live control wire");
  co_return false;
}

}  // namespace

boost::asio::awaitable<bool> send_path_switch(std::shared_ptr<Registry> registry, PathSwitchRequest request) {
  return send_switch(std::move(registry), std::make_shared<PathSwitchRequest>(std::move(request)));
}

}  // namespace pn::guidance
