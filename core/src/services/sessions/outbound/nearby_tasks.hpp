#pragma once
// The end of a confirmed nearby send: the sender session built from what the
// ack and the send path agreed (the pinned LAN data client, the LAN rung in
// the data supervisor) and registered; and the state of the send bridge,
// the LAN watch that follows the peer's candidates while the send runs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/secret.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/session.hpp"
#include "services/sessions/sender/session_handshake.hpp"

namespace pn {
class SafeRuntime;
}

namespace pn::outbound {

// What the LAN watch of a send is started with.
struct SendBridge {
  std::vector<control::Candidate> candidates;
  std::string peer_device_id;
  std::array<std::uint8_t, 16> session_id{};
  crypto::SecretKey32 transfer_key;
  // Set when a confirmed LAN address should add a rung to the session.
  std::weak_ptr<sessions::DataSupervisor> supervisor;
  std::shared_ptr<sessions::RungFactory> rungs;
  std::string peer_tls_fp;
};

// The watch only starts for a peer that announced a "lan-host" candidate.
bool has_lan_host(const std::vector<control::Candidate>& candidates);

// What every nearby sender session is built from, the core's.
struct NearbySessionParts {
  std::shared_ptr<sessions::SendSessionRegistry> registry;
  std::shared_ptr<sessions::RungFactory> rungs;
  std::shared_ptr<sessions::DataClients> data_clients;
  std::shared_ptr<sessions::PhaseRow> phase;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<sessions::SendGuidance> guidance;
  std::shared_ptr<sessions::PathEnvironment> environment;
  sessions::DeviceHook device_hook;
  std::shared_ptr<sessions::AnchorRedial> redial;  // may be empty
};

// What the ack left for the session.
struct NearbyAcked {
  std::string peer_tls_fp;  // the ack's tlsCertFp text
  std::array<std::uint8_t, 32> peer_device_pub{};
  PeerAddr data_addr;
  ControlTransportHandle control;  // the sealed mirror of the hello and the ack
  std::array<std::uint8_t, 16> session_id{};
  std::array<std::uint8_t, 32> own_eph_pub{};
  crypto::SecretKey32 transfer_key;
  std::shared_ptr<TransferEventListener> listener;
  // A "server-p2p" session: the endpoint its rung opened, and the rung.
  std::shared_ptr<DataEndpoint> endpoint;
  std::shared_ptr<sessions::DataRung> rung;
  // A direct Wi-Fi group the session's data goes over, kept while it lives.
  std::shared_ptr<void> group_hold;
};

// Builds and registers the session: the pinned LAN client as its uploader,
// a supervisor holding the LAN rung at the confirmed address; the peer id
// is the hash of the paired device key.
std::unique_ptr<sessions::SendSessionHandle> open_nearby_session(const NearbySessionParts& parts, NearbyAcked acked);

}  // namespace pn::outbound
