/*
 * Passes settings and history changes to the page's listener, and presence switches to the
 * followers still alive.
 */
#include "session/settings/page_notices.hpp"

namespace pn::settings {

void PageNotices::settings_changed() {
  if (auto l = listener()) l->on_settings_changed();
}

void PageNotices::history_changed() {
  if (auto l = listener()) l->on_transfer_history_changed();
}

void PageNotices::follow(std::weak_ptr<PresenceFollower> follower) { followers_.lock()->push_back(std::move(follower)); }

void PageNotices::presence_switched(bool on) {
  // Strong references are gathered under the lock and called after it, so a follower may call
  // follow() from its handler.
  std::vector<std::shared_ptr<PresenceFollower>> live;
  {
    auto held = followers_.lock();
    std::erase_if(*held, [](const std::weak_ptr<PresenceFollower>& f) { return f.expired(); });
    for (const auto& f : *held)
      if (auto l = f.lock()) live.push_back(std::move(l));
  }
  for (const auto& f : live) f->presence_switched(on);
}

}  // namespace pn::settings
