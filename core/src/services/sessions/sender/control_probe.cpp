/*
 * Translates between the probe's messages and control messages, one transport call for each probe
 * call, handing transport errors on.
 */
#include "services/sessions/sender/control_probe.hpp"

namespace pn::sessions {

boost::asio::awaitable<Status> ControlProbeTransport::send_probe_proof(ProbeProofMessage message) {
  const ControlMessage proof(
      control::ProbeProof{std::move(message.session_id), std::move(message.nonce), std::move(message.proof)});
  co_return co_await transport_->send(proof);
}

boost::asio::awaitable<Result<std::optional<ProbeAckMessage>>> ControlProbeTransport::recv_next() {
  auto received = co_await transport_->recv();
  if (!received) co_return fail(std::move(received.error()));
  auto* ack = received->get_if<control::ProbeAck>();
  // An empty optional is a success: it tells the probe that another kind of message came, as
  // distinct from a failed read.
  if (!ack) co_return std::optional<ProbeAckMessage>();
  co_return std::optional<ProbeAckMessage>(
      ProbeAckMessage{std::move(ack->session_id), ack->ok, std::move(ack->ack_proof)});
}

}  // namespace pn::sessions
