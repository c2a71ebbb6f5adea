#pragma once
// The settings' context over whom they tell: the page's offer listener
// hears of a changed setting and of a sweep of the history, and the
// services that follow the presence switch hear of it in the order they
// came (the signalling client re-arms or stops).

#include <memory>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "session/settings/presence_setting.hpp"
#include "session/settings/settings_service.hpp"

namespace pn::settings {

class PageNotices final : public SettingsContext, public PresenceFollowers {
 public:
  explicit PageNotices(std::shared_ptr<OfferListenerSlot> listener) : listener_(std::move(listener)) {}

  void settings_changed() override;
  void presence_switched(bool on) override;
  void history_changed() override;
  void follow(std::weak_ptr<PresenceFollower> follower) override;

 private:
  // Called after the slot's lock is released: a listener may talk to the
  // session again, re-registering itself included.
  std::shared_ptr<TransferOfferListener> listener() { return *listener_->lock(); }

  const std::shared_ptr<OfferListenerSlot> listener_;
  Mutex<std::vector<std::weak_ptr<PresenceFollower>>> followers_{"presence followers lock"};
};

}  // namespace pn::settings
