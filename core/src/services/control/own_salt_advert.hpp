#pragma once
// The seal-salt advert this device hands a peer: its boot salt, its device
// key and the proof over them under the peer's lane key.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"

namespace pn {
class Keystore;
class ControlService;
class IdentityManager;
}  // namespace pn

namespace pn::control {

// Without a nearby identity or a lane to the peer, the salt alone.
SealSaltAdv own_salt_advert(ControlService& control, const Keystore& keystore,
                            const std::array<std::uint8_t, 16>& boot_salt, Clock& clock, const std::string& peer_id);

// The advert each family that opens a control lane hands a peer (the BLE
// links, the nearby send, the receivers, the relay anchor), asked of this
// and not of the session.
class SaltAdverts {
 public:
  virtual ~SaltAdverts() = default;
  virtual SealSaltAdv for_peer(const std::string& peer_id) = 0;
};

// This process's: its boot salt, over the control seal's lanes and the key store.
class OwnSaltAdverts final : public SaltAdverts {
 public:
  OwnSaltAdverts(std::shared_ptr<ControlService> control, std::shared_ptr<IdentityManager> identity,
                 const std::array<std::uint8_t, 16>& boot_salt, std::shared_ptr<Clock> clock)
      : control_(std::move(control)), identity_(std::move(identity)), boot_salt_(boot_salt), clock_(std::move(clock)) {}
  SealSaltAdv for_peer(const std::string& peer_id) override;

 private:
  const std::shared_ptr<ControlService> control_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::array<std::uint8_t, 16> boot_salt_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::control
