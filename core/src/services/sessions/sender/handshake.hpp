#pragma once
// The sender's side of the key-possession probe: over a freshly opened
// control transport, prove possession of the agreed session key and check
// that the receiver proves it back, before the session is trusted.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/probe.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

struct ProbeProofMessage {
  std::string session_id;  // 32 lowercase hex
  std::string nonce;       // 32 lowercase hex
  std::string proof;       // 64 lowercase hex
};

struct ProbeAckMessage {
  std::string session_id;
  bool ok = false;
  std::string ack_proof;  // empty when absent
};

// What the probe needs of a control transport: one send and one receive.
class ProbeTransport {
 public:
  virtual ~ProbeTransport() = default;
  // Sends one probe-proof control message; the transport's error as it is.
  virtual boost::asio::awaitable<Status> send_probe_proof(ProbeProofMessage message) = 0;
  // Receives the next control message: a probe-ack, or nothing when the
  // message is of another kind. Must end promptly when cancelled.
  virtual boost::asio::awaitable<Result<std::optional<ProbeAckMessage>>> recv_next() = 0;
};

inline constexpr std::chrono::milliseconds kProbeAckLimit{20'000};

inline constexpr std::string_view kProbeAckFailed =
    "probe ack failed mutual authentication (answerer did not prove key possession)";

// Runs the probe; success or the PnError that ends the session. The
// transport, clock and random source must outlive the returned awaitable.
boost::asio::awaitable<Status> run_probe(ProbeTransport& transport, crypto::probe::SessionId session_id,
                                         crypto::SecretKey32 session_key, Clock& clock,
                                         crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::sessions
