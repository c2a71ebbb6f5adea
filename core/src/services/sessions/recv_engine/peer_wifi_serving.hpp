#pragma once
// The receive side of a session's direct Wi-Fi link, as the paired and the
// same-account receive drivers serve it: this device's capability record
// sent ahead of its candidates, then the sender's record served while the
// session's own lines that overtake the formation are kept for its reader.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::nearby::recv {
class PrimedTransport;
}

namespace pn::sessions::recv_engine {

class PeerWifiServing {
 public:
  virtual ~PeerWifiServing() = default;
  // This device's direct Wi-Fi capability record, sent ahead of its
  // candidates so the sender can elect a lane; none without a radio.
  virtual std::optional<control::PeerWifiCapsAdv> peer_wifi_caps() { return std::nullopt; }
  // The sender's capability record came: form the direct Wi-Fi group in the
  // elected role and keep it for the session; the refusal otherwise.
  // `own_token` is the adoption token of the record this device sent.
  virtual boost::asio::awaitable<Status> serve_peer_wifi(const std::string& /*peer_device_id*/,
                                                         const std::string& /*session_id*/,
                                                         ControlTransportHandle /*wire*/,
                                                         control::PeerWifiCapsAdv /*caps*/,
                                                         std::optional<std::string> /*own_token*/) {
    co_return fail(PnError::transport("no direct Wi-Fi link is possible with this device"));
  }
};

// Sends this device's record, if it has one, on `wire`; the adoption token it
// carried (the awdl lane's adoption later needs it), none without a record.
boost::asio::awaitable<Result<std::optional<std::string>>> send_peer_wifi_caps(PeerWifiServing& host,
                                                                                ControlTransportHandle wire);

// Serves the sender's record on `wire`. A refusal or failure is logged and
// leaves the control up: the sender was told and falls back. The lines that
// overtook the formation, ahead of `wire`: what the session reads next, or
// none when nothing overtook it.
boost::asio::awaitable<std::shared_ptr<nearby::recv::PrimedTransport>> serve_sender_caps(
    PeerWifiServing& host, std::string peer_device_id, std::string session_id, ControlTransportHandle wire,
    control::PeerWifiCapsAdv caps, std::optional<std::string> own_token);

}  // namespace pn::sessions::recv_engine
