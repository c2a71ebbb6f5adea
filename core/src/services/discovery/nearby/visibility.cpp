/*
 * Keeps the visible flag and its optional deadline under one lock and calls the listener after
 * releasing it. No timer runs: a passed deadline takes effect when is_visible_now is called, while
 * is_visible returns the flag as stored.
 */
#include "services/discovery/nearby/visibility.hpp"

#include <limits>

namespace pn::nearby {

bool NearbyVisibility::is_visible() { return state_.lock()->visible; }

bool NearbyVisibility::is_visible_now() {
  std::shared_ptr<NearbyVisibilityListener> tell;
  {
    auto g = state_.lock();
    if (g->timed && g->visible && now_ms_() >= g->deadline) {
      g->visible = false;
      g->timed = false;
      tell = g->listener;
    }
  }
  if (tell) tell->on_visibility_changed(false);
  return is_visible();
}

void NearbyVisibility::set_visible(bool visible, std::optional<std::uint64_t> duration_ms) {
  std::shared_ptr<NearbyVisibilityListener> tell;
  {
    auto g = state_.lock();
    g->visible = visible;
    g->timed = visible && duration_ms.has_value();
    if (g->timed) {
      const std::uint64_t now = now_ms_();
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // With now at 1000, a duration of 500 gives 1500, and one above max - 1000 gives max instead
      // of wrapping to an early deadline.
      g->deadline = *duration_ms > max - now ? max : now + *duration_ms;
    }
    tell = g->listener;
  }
  if (tell) tell->on_visibility_changed(visible);
}

void NearbyVisibility::set_listener(std::shared_ptr<NearbyVisibilityListener> listener) {
  std::shared_ptr<NearbyVisibilityListener> old;
  {
    auto g = state_.lock();
    // `old` outlives the lock, so if this was the last reference the listener's destructor runs
    // without it.
    old = std::exchange(g->listener, std::move(listener));
  }
}

}  // namespace pn::nearby
