/*
 * Runs the own-device ladder and, after a trust-lane failure that the heal could act on, runs it a
 * second and last time; other failures go straight back to the caller.
 */
#include "services/sessions/outbound/own_device_send.hpp"

#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::outbound {

boost::asio::awaitable<Result<StartedSendPtr>> run_own_device_send(LadderHost& ladder, HealHost& heal,
                                                                   OwnDeviceLadder send) {
  // These are copied out first because the send is moved into the request below.
  const std::string peer = send.peer;
  const std::string label = encoding::to_hex(send.session_id);
  const auto listener = send.listener;
  const LadderRequest request = own_device_request(std::move(send));
  // Taken before the first run, so that the heal has the earlier view of the peer to compare with.
  const auto before = async_runtime::run_blocking([&] { return heal.classify_device(peer); });
  auto first = co_await run_anchor_ladder(ladder, request);
  if (first || classify_failure(first.error()) != FailureClass::TrustLane) co_return first;
  // The heal's refresh steps block (server round trips).
  const bool again = async_runtime::run_blocking(
      [&] { return detail::heal_before_retry(heal, peer, label, listener, before, first.error()); });
  if (!again) co_return first;
  co_return co_await run_anchor_ladder(ladder, request);
}

}  // namespace pn::outbound
