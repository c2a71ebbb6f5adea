#pragma once
// The nearby receiver as the page's receive commands and the tools drive
// it: what the session hands out instead of the receive drivers.

#include <memory>

#include "domain/pn_error.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "session/receive_drivers/receive_parts.hpp"

namespace pn::receive_drivers {

class ReceiveVerbs {
 public:
  virtual ~ReceiveVerbs() = default;
  // Binds the data plane and the control listener and starts accepting;
  // Protocol "nearby receiver already running" for a second start.
  virtual Result<sessions::lifecycle::RunningNearbyReceiver> start_receiver(const NearbyReceiverOptions& options) = 0;
  // Protocol "no running Nearby receiver to drive a BLE session".
  virtual Result<sessions::lifecycle::NearbyReceiverContext> running_context() = 0;
  // Blocks until both listeners are closed: ends the process on a runtime
  // worker, whose accept loop it would wait for.
  virtual void stop_receiver() = 0;
  // The open consent cards of incoming sessions.
  virtual std::shared_ptr<sessions::ConsentRegistry> consents() const = 0;
};

}  // namespace pn::receive_drivers
