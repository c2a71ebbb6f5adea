#pragma once
// The WebRTC receive of a session whose key is agreed: the receiver's
// answering service answers the sender's offer and opens the data channel,
// whose requests reach the session's handler, while the completion loop
// finalizes the files and talks to the sender on the control wire. Also the
// pieces the nearby receive driver and the mid-session migration share.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/nearby/recv/webrtc_handlers.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::nearby::recv::webrtc {

// One key-exchanged offer as the receive engine hands it over.
struct KexedOffer {
  sessions::lifecycle::NearbyReceiverContext receiver;
  // Yields the offer first, then the buffered messages, then the wire.
  ControlTransportHandle primed;
  // The session's control wire for the completion loop.
  ControlTransportHandle transport;
  std::string session_id_text;
  crypto::SecretKey32 session_key;
  std::string peer_device_id;
  IncomingNearbySession session_template;
  std::optional<std::string> peer_account_id;  // the history's account when no friend's is known
  bool gate = false;                          // ask the user at the first prepare
  bool quick_share = false;
};

// Finished flag of the completion loop; Protocol "bad session id for
// same-account webrtc recv" for an id that is not 32 hex digits; the
// answering service's error (nothing registered then).
boost::asio::awaitable<Result<bool>> answer_kexed_offer(KexedOffer offer);

// Registers (replacing and releasing an earlier record under the same id).
std::shared_ptr<sessions::ReceiveSessionRecord> register_session(sessions::NearbyReceiver& receiver,
                                                                 const std::string& session_id_text,
                                                                 const std::array<std::uint8_t, 16>& session_id,
                                                                 const std::string& peer_device_id);

// An engine with empty tables whose every request goes to `delegate` with
// the session id as context (no prepare at all without a delegate).
std::shared_ptr<transfer::InbandEngine> new_inband_handler(std::shared_ptr<transfer::OutOfBandHandler> delegate,
                                                           const std::array<std::uint8_t, 16>& session_id);
std::shared_ptr<transfer::InbandEngine> new_inband_handler(sessions::NearbyReceiver& receiver,
                                                           const std::array<std::uint8_t, 16>& session_id);

// The answered session from the answer to its end, as the receive engine
// and the nearby receive driver both run it.
struct AnsweredSession {
  std::shared_ptr<sessions::NearbyReceiver> receiver;
  WebrtcAnsweringService* answering = nullptr;
  ControlTransportHandle primed;
  ControlTransportHandle transport;
  std::string session_id_text;
  std::array<std::uint8_t, 16> session_id{};
  std::string peer_device_id;
  crypto::SecretKey32 session_key;
  std::shared_ptr<ChannelRequestHandler> handler;
  std::shared_ptr<handlers::WebrtcRecvShared> shared;
  std::shared_ptr<transfer::InbandEngine> engine;
};

// Answers, registers the session, runs the completion loop, closes the peer
// connection and ends the session. The answer's failure registers nothing.
boost::asio::awaitable<Result<bool>> serve_answered(AnsweredSession session);

}  // namespace pn::nearby::recv::webrtc
