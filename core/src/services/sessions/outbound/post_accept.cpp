/*
 * Carries out one send attempt for an accepted offer, blocking until it ends. It settles the
 * destination, hands another account's device to the friend send, and otherwise runs the anchor
 * ladder, with a heal on a trust-lane failure, before the session starts.
 */
#include "services/sessions/outbound/post_accept.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn::outbound {

// Without a named device the first sibling is taken. The roster check runs for a named device and
// a picked one alike.
Result<std::string> pick_same_account_target(PostAcceptHost& host, std::optional<std::string> device) {
  if (!device) {
    const auto siblings = host.sibling_device_ids();
    if (siblings.empty()) return fail(PnError::invalid_argument("same-account offer has no other roster device to send to"));
    device = siblings.front();
  }
  if (!host.is_own_device(*device))
    return fail(PnError::invalid_argument(fmt::format("same-account offer target {} is not a roster device", *device)));
  return *device;
}

Status run_send_attempt(PostAcceptHost& host, PostAcceptJob job) {
  auto own = host.own_account_id();
  if (!own) return fail(own.error());
  // The device that accepted the offer goes before the one the job names; if neither is known, the
  // destination stays empty and the friend send or the pick below deals with that.
  std::optional<std::string> destination = host.accepted_offer_device(job.offer_key);
  if (!destination) destination = job.target_device;
  if (job.target_account != *own) return host.send_to_friend(job, destination);

  auto target = pick_same_account_target(host, destination);
  if (!target) return fail(target.error());
  LadderRequest req;
  req.peer = *target;
  req.rungs = host.live_ble_wire(*target) ? std::vector<Rung>{Rung::Lan, Rung::Ble, Rung::Server}
                                          : std::vector<Rung>{Rung::Lan, Rung::Server};
  // The flag is shared through a pointer, so a retry sees it as the first run left it, not set
  // afresh.
  req.preagreed_allowed = std::make_shared<std::atomic<bool>>(true);
  req.preagreed_session_id = job.offer_session_id;
  for (const auto& f : job.files) req.files.push_back(f.desc);
  req.listener = job.listener;
  const std::string label = encoding::to_hex(job.offer_session_id);

  const auto before = host.heal().classify_device(*target);
  // Borrows the host and the request, which both outlive the calls, so a retry uses the same rungs
  // and files.
  std::function<Result<StartedSendPtr>()> ladder = [&host, &req] {
    return host.runtime().block_on(run_anchor_ladder(host.ladder(), req));
  };
  auto carried = ladder();
  if (!carried && classify_failure(carried.error()) == FailureClass::TrustLane)
    carried = heal_and_retry<StartedSendPtr>(host.heal(), *target, label, job.listener, before,
                                             std::move(carried.error()), ladder);
  if (!carried) return fail(carried.error());
  return host.start_session(*carried, job.files);
}

}  // namespace pn::outbound
