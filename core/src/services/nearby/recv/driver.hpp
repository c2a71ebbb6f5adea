#pragma once
// The nearby receive driver: the receiver's side of one candidate exchange
// of a paired nearby device, from the sender's "candidates" line until the
// session has been served on the rung the sender chose, or refused. The
// core session is reached through DriverHost only.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/recv_engine/peer_wifi_serving.hpp"

namespace pn::control {
class MirrorEngine;
}

namespace pn::nearby::recv::driver {

inline constexpr std::chrono::milliseconds kRungAllowance{20'000};
inline constexpr std::chrono::milliseconds kRungAllowanceBle{90'000};

// What the driver needs of a peer's pairing record.
struct PairedRecord {
  crypto::PublicKey32 peer_key{};
  std::string name;
  std::string device_type;
  std::array<std::uint8_t, 32> tls_fp{};
  crypto::SecretKey32 secret;
  std::array<std::uint8_t, 32> context{};
};

// What the driver asks of the core, split in two: who the peer is (its
// record, its account, its quick share), and the session's side.
class DriverPeer {
 public:
  virtual ~DriverPeer() = default;
  virtual std::optional<PairedRecord> pairing_record(const std::string& peer) = 0;
  virtual bool peer_mid_transfer(const std::string& peer) = 0;
  virtual bool is_own_device(const std::string& peer) = 0;
  virtual std::optional<std::string> account_of(const std::string& peer) = 0;
  virtual void quick_share_ended(const std::string& peer_device_id) = 0;
  virtual void release_quick_share(const std::string& peer_device_id) = 0;
  // Whether the peer came through a quick share (its consent card says so).
  virtual bool has_quick_share_record(const std::string& /*peer_device_id*/) { return false; }
};

// The running receiver, this device, the session's mirror and seal, its
// direct Wi-Fi link, its admission and the pairing gate's answer.
class DriverSession : public sessions::recv_engine::PeerWifiServing {
 public:
  virtual ~DriverSession() = default;
  virtual std::shared_ptr<Clock> clock() = 0;
  virtual Result<sessions::lifecycle::NearbyReceiverContext> running_context() = 0;
  virtual Result<crypto::PublicKey32> local_device_pub() = 0;
  // The receive gate for a session without a friend account.
  virtual bool receive_gate_allows() = 0;
  // The session's mirror becomes the peer's mirror in the core.
  virtual void record_peer_mirror(const std::string& peer_device_id,
                                  const std::shared_ptr<control::MirrorEngine>& mirror) = 0;
  // The session's control wire over its mirror as the driver goes on with it:
  // the peer's seal-salt advert taken, then sealed for the peer.
  virtual ControlTransportHandle session_transport(const std::string& peer_device_id, ControlTransportHandle mirror,
                                                   const std::optional<control::SealSaltAdv>& salt) = 0;
  // This device's LAN candidates for a listener's address (the control
  // listener's: a sender dials them as control addresses).
  virtual std::vector<control::Candidate> local_candidates(const boost::asio::ip::tcp::endpoint& bound) = 0;
  // This device's "server-p2p" candidate from the reflexive probe, or none.
  virtual boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() = 0;
  // Admission of the session on the primed wire (the hello first).
  virtual boost::asio::awaitable<Status> admit(ControlTransportHandle primed) = 0;
  virtual boost::asio::awaitable<Status> unknown_peer(const std::string& peer) = 0;
};

class DriverHost : public DriverPeer, public DriverSession {};

struct DriverInput {
  std::string session_id;
  std::string peer;
  ControlWireKind anchor = ControlWireKind::Lan;
  ControlTransportHandle transport;
  std::optional<control::SealSaltAdv> seal_salt;
};

// Sends no error line to the peer except the unknown-peer reply of the
// pairing gate.
boost::asio::awaitable<Status> run_receive_driver(DriverHost& host, DriverInput input);

// A peer id that names a device: exactly 64 hex digits, either case.
bool is_device_id_text(std::string_view peer);

}  // namespace pn::nearby::recv::driver
