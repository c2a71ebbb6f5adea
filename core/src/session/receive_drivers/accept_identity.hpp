#pragma once
// The receive drivers' identity, as what changes this device's account
// tells them of it.

namespace pn::receive_drivers {

class AcceptIdentity {
 public:
  virtual ~AcceptIdentity() = default;
  // Connections accepted from now on present this device's identity as it
  // now stands and admit siblings under its account key as it now is.
  virtual void refresh_accept_identity() = 0;
};

}  // namespace pn::receive_drivers
