// The seal-salt advert the session hands a peer: the boot salt, this
// device's key and the lane's proof over them.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"

namespace pn {

control::SealSaltAdv CoreSession::seal_salt_advert(const std::string& peer_id) {
  const auto [salt, device_pub] = keystore().device_key_public(boot_seal_salt_);
  if (device_pub)
    if (auto lane = control->pick_lane(peer_id, 4))
      return control_seal::make_salt_advert(salt, *device_pub, lane->seal_key.span(),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock().unix_now_ms())));
  return control::SealSaltAdv{encoding::to_hex(salt), std::nullopt, std::nullopt};
}

}  // namespace pn
