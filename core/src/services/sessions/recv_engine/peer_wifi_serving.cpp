/*
 * Passes capability records both ways over a session's control wire: this device's goes out first,
 * then the sender's is served through a FormationWire wrapped around that same wire. The token
 * returned by the first step is what the second takes as `own_token`. Whatever the formation set
 * aside is put back in front of the wire for the session's reader.
 */
#include "services/sessions/recv_engine/peer_wifi_serving.hpp"

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/sessions/recv_engine/formation_wire.hpp"

namespace pn::sessions::recv_engine {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<std::string>>> send_peer_wifi_caps(PeerWifiServing& host,
                                                                         ControlTransportHandle wire) {
  auto caps = host.peer_wifi_caps();
  // A record equal to the default one counts as no record: nothing is sent and the result is an
  // empty success, not an error.
  if (!caps || *caps == control::PeerWifiCapsAdv{}) co_return std::optional<std::string>{};
  // Copied out here because the record is moved into the message below.
  std::optional<std::string> token = caps->awdl_token;
  auto sent = send_boxed(std::move(wire), ControlMessage(std::move(*caps)));
  if (auto s = co_await std::move(sent); !s) co_return fail(s.error());
  co_return token;
}

asio::awaitable<std::shared_ptr<nearby::recv::PrimedTransport>> serve_sender_caps(
    PeerWifiServing& host, std::string peer_device_id, std::string session_id, ControlTransportHandle wire,
    control::PeerWifiCapsAdv caps, std::optional<std::string> own_token) {
  auto formation = std::make_shared<FormationWire>(wire);
  auto served = host.serve_peer_wifi(peer_device_id, session_id, formation, std::move(caps), std::move(own_token));
  if (Status s = co_await std::move(served); !s)
    log::warn(log_targets::svc_nearby, {{"session", session_id.substr(0, 12)}, {"error", s.error().message()}},
              "direct wi-fi link refused on the receive side (control stays up)");
  // Taken after the serving has ended, refused or not, so lines are kept in both cases. With lines
  // A and B set aside, A becomes `first`, B the rest, and reads then go on from `wire`; nullptr
  // tells the caller to read `wire` itself.
  auto early = formation->take_set_aside();
  if (early.empty()) co_return nullptr;
  ControlMessage first = std::move(early.front());
  early.erase(early.begin());
  co_return nearby::recv::prime(std::move(wire), std::move(first), std::move(early));
}

}  // namespace pn::sessions::recv_engine
