#pragma once
// The presence setting as the services that follow it read it.

#include <memory>

namespace pn::settings {

class PresenceSetting {
 public:
  virtual ~PresenceSetting() = default;
  // Whether this device shows itself online (the heartbeat runs only then).
  virtual bool presence_online() = 0;
};

// A service that acts on the presence switch.
class PresenceFollower {
 public:
  virtual ~PresenceFollower() = default;
  // Presence was switched and stored: on re-arms, off stops, on the caller's thread.
  virtual void presence_switched(bool on) = 0;
};

// Who acts on the presence switch.
class PresenceFollowers {
 public:
  virtual ~PresenceFollowers() = default;
  // Told of every switch from now on, until it is gone.
  virtual void follow(std::weak_ptr<PresenceFollower> follower) = 0;
};

}  // namespace pn::settings
