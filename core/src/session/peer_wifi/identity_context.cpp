/*
 * Answers the peer Wi-Fi service's questions from the keystore, the platform's capabilities and
 * the guidance registry, and passes the confirming dial on with its own clock.
 */
#include "session/peer_wifi/identity_context.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "identity/manager.hpp"
#include "platform/peer_wifi/capabilities.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/sessions/guidance/state.hpp"
#include "session/peer_wifi/group_dial.hpp"

namespace pn::peer_wifi_service {

std::string IdentityPeerWifiContext::local_device_id() {
  auto own = identity_->keystore()->nearby_identity();
  // Without a nearby identity the id is an empty string, not an error, so callers must allow for
  // it.
  if (!own) return {};
  // The id is the SHA-256 of the public key, 32 bytes, written as 64 hex digits.
  return encoding::to_hex(crypto::sha256(own->device_pub));
}

control::PeerWifiCapsAdv IdentityPeerWifiContext::local_caps() { return platform::peer_wifi::advertised_capabilities(); }

bool IdentityPeerWifiContext::picked_on_page(const std::string& session_id) {
  return guidance_->answer_of(session_id) == static_cast<std::uint8_t>(Lane::PeerWifi);
}

// The awaitable runs lazily: this context must still exist when it is first awaited, since
// `clock_` is read only then.
boost::asio::awaitable<Result<ControlTransportHandle>> IdentityPeerWifiContext::confirm_group_link(
    paths::ProbeSession session, PeerAddr peer, std::optional<boost::asio::ip::address> local) {
  // Nothing of this context is touched once the dial waits.
  auto clock = clock_;
  co_return co_await confirm_over_group(std::move(session), peer, local, std::move(clock));
}

}  // namespace pn::peer_wifi_service
