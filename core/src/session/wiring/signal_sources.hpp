#pragma once
// The signalling client's context over what it reads and tells: this
// device's ids and signing key from the key store, the unified list's
// server lanes, and what only the program around it knows (the app's
// lifecycle edge) through `AppSide`, and this device's salt advert.

#include <memory>

#include "services/control/own_salt_advert.hpp"
#include "session/signal/context.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::unified {
class UnifiedHub;
}

namespace pn::signal_service {

// What the signalling client asks of the program itself.
class AppSide {
 public:
  virtual ~AppSide() = default;
  virtual bool foreground() = 0;
};

// The app's lifecycle row (session/app_lifecycle) as the signalling client asks it.
std::shared_ptr<AppSide> lifecycle_app_side();

class SignalSources final : public SignalContext {
 public:
  SignalSources(std::shared_ptr<IdentityManager> identity, std::shared_ptr<unified::UnifiedHub> hub,
                std::shared_ptr<AppSide> app, std::shared_ptr<control::SaltAdverts> salt_adverts)
      : identity_(std::move(identity)),
        hub_(std::move(hub)),
        app_(std::move(app)),
        salt_adverts_(std::move(salt_adverts)) {}

  // None while the key store holds no account.
  std::optional<SignalIdentity> identity() override;
  bool has_identity() override;
  void set_server_presence(const std::string& device_id, bool up) override;
  void drop_server_lanes(std::string_view reason) override;
  bool foreground() override { return app_->foreground(); }
  control::SealSaltAdv salt_advert_for_peer(const std::string& peer) override {
    return salt_adverts_->for_peer(peer);
  }

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<AppSide> app_;
  const std::shared_ptr<control::SaltAdverts> salt_adverts_;
};

}  // namespace pn::signal_service
