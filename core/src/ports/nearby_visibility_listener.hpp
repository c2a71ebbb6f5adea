#pragma once
// This device's nearby visibility went on or off (a time-out running out
// included, noticed when the visibility is next read).

namespace pn {

class NearbyVisibilityListener {
 public:
  virtual ~NearbyVisibilityListener() = default;
  virtual void on_visibility_changed(bool visible) = 0;
};

}  // namespace pn
