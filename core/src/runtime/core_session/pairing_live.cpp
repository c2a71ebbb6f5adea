// Two hooks of pairing's live state that discovery keeps: the id pairing
// knows this device by, and the seal-salt advert the session hands a peer.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"

namespace pn {

namespace pairing_live {

void set_local_id(CoreSession& s, const crypto::PublicKey32& device_pub) {
  *s.nearby_lan.pairing_local_id.lock() = encoding::to_hex(crypto::sha256(device_pub));
  s.pairing->unpaired_guard.lock()->clear();
}

}  // namespace pairing_live

control::SealSaltAdv CoreSession::seal_salt_advert(const std::string& peer_id) {
  const auto [salt, device_pub] = keystore().device_key_public(boot_seal_salt_);
  if (device_pub)
    if (auto lane = control->pick_lane(peer_id, 4))
      return control_seal::make_salt_advert(salt, *device_pub, lane->seal_key.span(),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock().unix_now_ms())));
  return control::SealSaltAdv{encoding::to_hex(salt), std::nullopt, std::nullopt};
}

}  // namespace pn
