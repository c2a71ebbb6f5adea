/*
 * Builds the advert with a MAC when the key store has a device key and the control service finds a
 * lane for the peer, and otherwise falls back to the bare salt in hex.
 */
#include "services/control/own_salt_advert.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "services/control/service.hpp"

namespace pn::control {

SealSaltAdv own_salt_advert(ControlService& control, const Keystore& keystore,
                            const std::array<std::uint8_t, 16>& boot_salt, Clock& clock, const std::string& peer_id) {
  const auto [salt, device_pub] = keystore.device_key_public(boot_salt);
  // Lane class 4 admits every lane kind. A clock before 1970 is stamped 0, which advert_fresh() on
  // the receiving side refuses.
  if (device_pub)
    if (auto lane = control.pick_lane(peer_id, 4))
      return control_seal::make_salt_advert(salt, *device_pub, lane->seal_key.span(),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_now_ms())));
  return SealSaltAdv{encoding::to_hex(salt), std::nullopt, std::nullopt};
}

SealSaltAdv OwnSaltAdverts::for_peer(const std::string& peer_id) {
  return own_salt_advert(*control_, *identity_->keystore(), boot_salt_, *clock_, peer_id);
}

}  // namespace pn::control
