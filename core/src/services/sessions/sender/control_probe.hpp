#pragma once
// The probe's transport over a control transport: the probe-proof goes out
// as a control message, and each message that comes back is handed to the
// probe as a probe-ack or as "another kind".

#include "ports/transports/control_transport.hpp"
#include "services/sessions/sender/handshake.hpp"

namespace pn::sessions {

class ControlProbeTransport final : public ProbeTransport {
 public:
  explicit ControlProbeTransport(ControlTransportHandle transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<Status> send_probe_proof(ProbeProofMessage message) override;
  boost::asio::awaitable<Result<std::optional<ProbeAckMessage>>> recv_next() override;

 private:
  ControlTransportHandle transport_;
};

}  // namespace pn::sessions
