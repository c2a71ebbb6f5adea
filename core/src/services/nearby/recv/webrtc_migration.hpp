#pragma once
// A session that runs on another path may move to a WebRTC data channel:
// the sender's webrtc-offer on the session's control wire is answered
// through the receiver's answering service with a fresh in-band handler,
// while the control wire stays where it is. A failed answer loses only the
// new path.

#include <array>
#include <memory>
#include <vector>

#include "domain/named_mutex.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::sessions {
struct NearbyReceiver;
}

namespace pn::nearby::recv {

class MidSessionMigration final : public sessions::control_loop::MigrationHandler {
 public:
  MidSessionMigration(ControlTransportHandle transport, std::shared_ptr<transfer::OutOfBandHandler> inband_services,
                      std::shared_ptr<webrtc::WebrtcAnsweringService> answering,
                      std::array<std::uint8_t, 16> session_id)
      : transport_(std::move(transport)),
        inband_services_(std::move(inband_services)),
        answering_(std::move(answering)),
        session_id_(session_id) {}

  boost::asio::awaitable<void> answer_offer(control::WebrtcOffer offer);
  // The control loop's entry; the loop's own wire is the session's.
  boost::asio::awaitable<void> on_offer(control::WebrtcOffer offer, ControlTransportHandle transport) override;

  std::size_t receivers();

 private:
  ControlTransportHandle transport_;
  std::shared_ptr<transfer::OutOfBandHandler> inband_services_;
  std::shared_ptr<webrtc::WebrtcAnsweringService> answering_;
  std::array<std::uint8_t, 16> session_id_{};
  // Every connection an answer opened, kept for the session's life.
  Mutex<std::vector<std::shared_ptr<webrtc::PeerConnection>>> receivers_{"webrtc answerer receivers lock"};
};

// The migration handler of a session, when the receiver has an answering
// service; none otherwise.
std::shared_ptr<sessions::control_loop::MigrationHandler> migration_for(sessions::NearbyReceiver& receiver,
                                                                        ControlTransportHandle transport,
                                                                        const std::array<std::uint8_t, 16>& session_id);

}  // namespace pn::nearby::recv
