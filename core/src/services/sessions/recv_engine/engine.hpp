#pragma once
// The receive engine of a same-account or friend session once the key
// exchange has agreed a session key: the first sealed message is handed to
// the core, or (a "candidates" line) starts a transfer that is answered,
// gated by consent and served until its control loop ends.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/receiver/data_path.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/recv_engine/peer_wifi_serving.hpp"

namespace pn::sessions::recv_engine {

inline constexpr int kMaxSkippedRetransmits = 8;

struct ConsentGateVerdict {
  bool enabled = false;
  bool is_friend = false;
  bool auto_accept = false;
  bool graph_fresh = false;
  bool preauth = false;
};

// The user is asked unless the gate clears the session.
bool must_prompt(const ConsentGateVerdict& v, bool is_friend);

// Its direct Wi-Fi link is served through `PeerWifiServing`.
class EngineHost : public PeerWifiServing {
 public:
  virtual ~EngineHost() = default;
  virtual std::vector<control::Candidate> local_candidates(const boost::asio::ip::tcp::endpoint& bound) = 0;
  // This device's "server-p2p" candidate, when it can answer a WebRTC offer.
  virtual boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() { co_return std::nullopt; }
  virtual ConsentGateVerdict consent_gate(const std::optional<std::string>& friend_account) = 0;
  // A first message that is not a transfer (offers, read receipts, sync).
  virtual boost::asio::awaitable<Status> hand_over(ControlMessage first, std::string peer_device_id,
                                                   ControlTransportHandle wire) = 0;
};

struct ReceiveEngineInput {
  lifecycle::NearbyReceiverContext receiver;
  ControlTransportHandle transport;  // sealed
  std::string session_id_text;
  std::array<std::uint8_t, 16> session_id{};
  crypto::SecretKey32 session_key;
  std::string peer_device_id;  // 64 lowercase hex
  std::string local_device_id;
  IncomingNearbySession session_template;
  bool is_friend = false;
  std::optional<std::string> friend_account;
  std::optional<std::string> peer_account_id;  // for the history
  PeerIdentity peer_identity;
};

boost::asio::awaitable<Status> run_receive_engine(EngineHost& host, ReceiveEngineInput input);
// The same, for a session whose sender's "candidates" line was already read
// off the wire (a certificate link's, which needs no key exchange first).
boost::asio::awaitable<Status> serve_after_candidates(EngineHost& host, ReceiveEngineInput input);

}  // namespace pn::sessions::recv_engine
