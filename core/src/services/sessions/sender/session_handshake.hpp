#pragma once
// The sender's side of the certificate session handshake between two devices
// of one account: open the control wire, send a signed session-hello, check
// the peer's session-ack against the account, agree the session key, prove
// key possession, and open the data-plane client pinned to the peer's
// certificate. What it returns is what a SenderSession is built from.

#include <array>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"

namespace pn::sessions {

// Opens the control wire to a peer's control listener (it holds this
// device's identity material itself).
class ControlConnector {
 public:
  virtual ~ControlConnector() = default;
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> open(PeerAddr control_addr) = 0;
};

// Makes the data-plane client for a peer: pinned to `peer_tls_fp`, at `base_url`.
class DataClients {
 public:
  virtual ~DataClients() = default;
  virtual std::shared_ptr<DataEndpoint> lan_client(std::string peer_tls_fp, std::string base_url) = 0;
};

struct HandshakeInputs {
  SignedCertBody cert;
  std::string tls_fp;  // hex, 32 bytes
  PeerAddr control_addr;
  PeerAddr data_addr;
  crypto::PublicKey32 account_key{};
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  std::shared_ptr<ControlConnector> connector;
  std::shared_ptr<DataClients> data_clients;
  std::shared_ptr<Clock> clock;
};

struct HandshakeOutcome {
  std::string peer_tls_fp;
  std::string peer_device_id;  // 64 lowercase hex
  ControlTransportHandle control;
  std::shared_ptr<DataEndpoint> uploader;
  Id16 session_id{};
  std::array<std::uint8_t, 32> eph_pub{};
  crypto::SecretKey32 session_key;
};

inline constexpr std::int64_t kAckLimitMs = 60'000;

boost::asio::awaitable<Result<HandshakeOutcome>> sender_handshake(HandshakeInputs inputs,
                                                                  crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::sessions
