#pragma once
// The nearby session-hello checks: a certless hello from a paired device
// (or one of a live quick share) is matched to its record by the session's
// pairing-authenticated ephemeral key, verified against it, the control wire
// is sealed for the peer, the user is asked, and an accepted session runs the
// receive control loop under the nearby transfer key.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::nearby::recv_session {

inline constexpr std::string_view kUnpaired =
    "certless session-hello from an unpaired peer (no completed pairing record)";

// One record a certless hello may match: a completed pairing or a live quick share.
struct CertlessRecord {
  crypto::PublicKey32 peer_key{};        // the peer's device public key
  crypto::PublicKey32 session_eph{};     // its pairing-authenticated session ephemeral key
  std::array<std::uint8_t, 32> tls_fp{};  // pinned
  std::string display_name;
  std::string device_type;
  crypto::SecretKey32 secret;             // the shared pairing secret
  std::array<std::uint8_t, 32> context{};
  bool quick_share = false;
};

// Where the records come from and how the wire is sealed for a peer (the
// pairing service, quick share and the control seal of the core session).
class CertlessHost {
 public:
  virtual ~CertlessHost() = default;
  virtual std::vector<CertlessRecord> record_table() = 0;
  virtual bool has_quick_share(const std::string& peer_device_id) = 0;
  // Nothing when the wire stays as it is (no owning core session).
  virtual std::optional<ControlTransportHandle> seal_for_peer(const std::string& peer_device_id,
                                                              std::optional<std::array<std::uint8_t, 16>> salt,
                                                              std::optional<::pn::sessions::SaltMac> salt_mac,
                                                              ControlTransportHandle transport) = 0;
};

class CertlessHelloChecks final : public sessions::CertlessHelloService {
 public:
  // The receiver is held weakly: the receiver's own accept context holds this service.
  CertlessHelloChecks(std::weak_ptr<sessions::NearbyReceiver> receiver, std::shared_ptr<CertlessHost> host)
      : receiver_(std::move(receiver)), host_(std::move(host)) {}

  boost::asio::awaitable<Status> serve(sessions::CertlessHelloInput input) override;

 private:
  std::weak_ptr<sessions::NearbyReceiver> receiver_;
  std::shared_ptr<CertlessHost> host_;
};

// The nearby acknowledgement: a fresh ephemeral key signed over the binding
// with this device's TLS fingerprint; Internal "receiver tlsCertFp not 32
// bytes" (nothing sent) when the fingerprint does not decode. A refusal may
// name its reason.
boost::asio::awaitable<Status> send_nearby_ack(const sessions::AcceptContext& context, ControlTransportHandle transport,
                                               const std::array<std::uint8_t, 16>& session_id, bool accept,
                                               std::optional<std::string> reason = std::nullopt);

// A nearby session the user accepted, with its transfer key.
struct AcceptedNearbySession {
  std::array<std::uint8_t, 16> session_id{};
  crypto::SecretKey32 key;
  std::string peer_id;
  crypto::PublicKey32 eph{};
  std::array<std::uint8_t, 32> tls_fp{};
  std::string display_name;
};
// The data plane takes the session's key and sink, the peer hears the
// accepting ack, and the receive control loop runs to the session's end.
boost::asio::awaitable<Status> serve_accepted(sessions::NearbyReceiver& rx, const sessions::AcceptContext& context,
                                              ControlTransportHandle transport, AcceptedNearbySession accepted);

// The offered-file limits of a certless hello; Protocol "nearby hello: {}".
Status check_offer_limits(const std::vector<control::NearbyFileDesc>& files);

}  // namespace pn::nearby::recv_session
