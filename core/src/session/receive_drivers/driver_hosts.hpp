#pragma once
// The hosts the receive drivers run one inbound session on, over the
// receive side and the accept context of the receiver started last: a
// paired nearby device's candidate exchange, a same-account session, and the
// "candidates" line of a BLE link the certificate exchange authenticated.
// Each holds the side and what the context gave it to hold until dropped.

#include <memory>
#include <string>

#include "services/nearby/recv/driver.hpp"
#include "services/nearby/same_account/recv_driver.hpp"
#include "services/sessions/outbound/cert_link_check.hpp"
#include "session/receive_drivers/receive_side.hpp"

namespace pn::receive_drivers {

class NearbyDriverHost final : public nearby::recv::driver::DriverHost {
 public:
  NearbyDriverHost(std::shared_ptr<ReceiveSide> side, std::shared_ptr<const sessions::AcceptContext> ctx,
                   std::shared_ptr<void> hold)
      : side_(std::move(side)), ctx_(std::move(ctx)), hold_(std::move(hold)) {}

  std::shared_ptr<Clock> clock() override { return side_->deps.clock; }
  std::optional<nearby::recv::driver::PairedRecord> pairing_record(const std::string& peer) override;
  bool peer_mid_transfer(const std::string& peer) override;
  bool is_own_device(const std::string& peer) override;
  std::optional<std::string> account_of(const std::string& peer) override;
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override { return side_->running_context(); }
  Result<crypto::PublicKey32> local_device_pub() override;
  bool receive_gate_allows() override { return true; }  // no friend account: the gate has nothing to refuse
  void record_peer_mirror(const std::string& peer, const std::shared_ptr<control::MirrorEngine>& mirror) override;
  ControlTransportHandle session_transport(const std::string& peer, ControlTransportHandle mirror,
                                           const std::optional<control::SealSaltAdv>& salt) override;
  std::vector<control::Candidate> local_candidates(const boost::asio::ip::tcp::endpoint& bound) override;
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override;
  std::optional<control::PeerWifiCapsAdv> peer_wifi_caps() override;
  boost::asio::awaitable<Status> serve_peer_wifi(const std::string& peer_device_id, const std::string& session_id,
                                                 ControlTransportHandle wire, control::PeerWifiCapsAdv caps,
                                                 std::optional<std::string> own_token) override;
  boost::asio::awaitable<Status> admit(ControlTransportHandle primed) override;
  boost::asio::awaitable<Status> unknown_peer(const std::string& peer) override;
  void quick_share_ended(const std::string& peer) override;
  void release_quick_share(const std::string& peer) override;
  bool has_quick_share_record(const std::string& peer) override;

 private:
  const std::shared_ptr<ReceiveSide> side_;
  const std::shared_ptr<const sessions::AcceptContext> ctx_;
  const std::shared_ptr<void> hold_;
};

// Over the receiver's accept context: this device's identity, its revoked
// set and its friend resolver.
class SameAccountDriverHost final : public nearby::same_account::SameAccountHost {
 public:
  SameAccountDriverHost(std::shared_ptr<ReceiveSide> side, std::shared_ptr<const sessions::AcceptContext> ctx,
                        std::shared_ptr<void> hold)
      : side_(std::move(side)), ctx_(std::move(ctx)), hold_(std::move(hold)) {}

  Result<nearby::same_account_kex::LocalHelloIdentity> identity() override;
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override { return side_->running_context(); }
  void record_peer_mirror(const std::string& peer, const std::shared_ptr<control::MirrorEngine>& mirror) override;
  std::optional<nearby::same_account_kex::TrustLane> resolve_lane(const control::SessionHello& hello,
                                                                  const std::string& device) override;
  bool friend_device_allowed(const std::string& account, const std::string& device) override;
  bool revoked(const std::string& device) override;
  boost::asio::awaitable<Status> seed_epoch(ControlTransportHandle sealed, std::string peer, control::SeedEpoch message,
                                            std::optional<SignedCertBody> pending) override;
  void note_device_account(const std::string& device, const std::optional<std::string>& friend_account) override;
  std::optional<std::string> own_account_id() override { return side_->own_account_id(); }
  std::vector<control::Candidate> local_candidates(const boost::asio::ip::tcp::endpoint& bound) override;
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override;
  std::optional<control::PeerWifiCapsAdv> peer_wifi_caps() override;
  boost::asio::awaitable<Status> serve_peer_wifi(const std::string& peer_device_id, const std::string& session_id,
                                                 ControlTransportHandle wire, control::PeerWifiCapsAdv caps,
                                                 std::optional<std::string> own_token) override;
  sessions::recv_engine::ConsentGateVerdict consent_gate(const std::optional<std::string>& friend_account) override;
  boost::asio::awaitable<Status> hand_over(ControlMessage first, std::string peer,
                                           ControlTransportHandle sealed) override;

 private:
  // None for a device a rotation removed: its certificate is under a retired key too.
  std::vector<crypto::PublicKey32> retired_account_keys(const std::string& device);
  // The removed device ids, when `device` is another, unrevoked device of the roster.
  std::optional<std::set<std::string, std::less<>>> sibling_ahead(const std::string& device);

  const std::shared_ptr<ReceiveSide> side_;
  const std::shared_ptr<const sessions::AcceptContext> ctx_;
  const std::shared_ptr<void> hold_;
};

// The gate and the session of a certificate link's "candidates" line.
class CertLinkGate final : public outbound::CertLinkHost {
 public:
  CertLinkGate(std::shared_ptr<ReceiveSide> side, std::shared_ptr<const sessions::AcceptContext> ctx,
               ControlTransportHandle wire, const control::CertLinkKeys& keys)
      : side_(std::move(side)), ctx_(std::move(ctx)), wire_(std::move(wire)), tls_fp_(keys.texts[0]),
        name_(keys.texts[1]), type_(keys.texts[2]) {}

  Status local_identity() override;
  Status running_receiver() override;
  bool hello_seen_recently(const std::array<std::uint8_t, 16>& id) override;
  sessions::ReplayCache& candidates_cache() override { return *rx_.receiver->cert_link_candidates; }
  bool friend_device_allowed(const std::string& account) override;
  bool device_revoked(const std::string& device) override;
  boost::asio::awaitable<Status> serve(const outbound::CertLinkInput& in, std::array<std::uint8_t, 16> sid,
                                       crypto::SecretKey32 key) override;

 private:
  const std::shared_ptr<ReceiveSide> side_;
  const std::shared_ptr<const sessions::AcceptContext> ctx_;
  ControlTransportHandle wire_;
  std::string tls_fp_;  // the peer's texts as its certificate hello named them
  std::string name_;
  std::string type_;
  sessions::lifecycle::NearbyReceiverContext rx_;
};

// This device's LAN candidates for a listener's address.
std::vector<control::Candidate> local_lan_candidates(const boost::asio::ip::tcp::endpoint& bound);
// The probe's "server-p2p" candidate, or none without a WebRTC transport.
boost::asio::awaitable<std::optional<control::Candidate>> probed_webrtc_candidate(
    const std::shared_ptr<transports::webrtc::WebRtcPaths>& webrtc);

}  // namespace pn::receive_drivers
