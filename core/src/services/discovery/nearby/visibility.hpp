#pragma once
// Whether this device is visible to nearby devices, optionally until a
// deadline. A timed visibility ends the first time it is read at or after
// its deadline; the listener hears of it outside the lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "domain/named_mutex.hpp"
#include "ports/nearby_visibility_listener.hpp"

namespace pn::nearby {

class NearbyVisibility {
 public:
  // `now_ms` answers the clock in milliseconds.
  explicit NearbyVisibility(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

  bool is_visible();
  // Applies the deadline first.
  bool is_visible_now();
  // On (until now + duration when one is given, saturating) or off; the
  // listener hears the new value on every call, changed or not, so a page
  // that missed an event catches up with the next switch.
  void set_visible(bool visible, std::optional<std::uint64_t> duration_ms = std::nullopt);
  void set_listener(std::shared_ptr<NearbyVisibilityListener> listener);

 private:
  struct State {
    bool timed = false;
    std::uint64_t deadline = 0;
    std::shared_ptr<NearbyVisibilityListener> listener;
    bool visible = false;
  };
  std::function<std::uint64_t()> now_ms_;
  Mutex<State> state_{"nearby visibility lock poisoned"};
};

}  // namespace pn::nearby
