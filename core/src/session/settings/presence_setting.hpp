#pragma once
// The presence setting as the services that follow it read it.

namespace pn::settings {

class PresenceSetting {
 public:
  virtual ~PresenceSetting() = default;
  // Whether this device shows itself online (the heartbeat runs only then).
  virtual bool presence_online() = 0;
};

}  // namespace pn::settings
