#pragma once
// After the account changed under this device (recovery, rotation,
// enrollment): the running listeners take the new identity, discovery
// restarts, and one thread registers the device, ensures the signalling
// client and starts the heartbeat, each step regardless of the others'
// outcome.

#include <functional>
#include <memory>

#include "domain/pn_error.hpp"

namespace pn::seed_epoch {
class SeedEpochContext;
}

namespace pn {

class CoreSession;

namespace account_change {

struct Steps {
  std::function<Status()> register_device;
  std::function<Status()> ensure_signal;
  std::function<Status()> start_heartbeat;
};

// Runs the three steps in order, logging each failure.
void run_steps(const Steps& steps);

// What a running receiver and the relay listeners take from this device's
// identity follows it: the accept context is rebuilt, and each roster
// device gets its relay listener. Never waits on the runtime.
void refresh_listeners(CoreSession& session);

// Restarts discovery; with an identity and a signalling URL, starts the
// thread, which holds the session weakly.
void spawn_after_account_change(const std::shared_ptr<CoreSession>& session);

// The seed-epoch service's context: an installed rotation's follow-up
// (the above), holding the session weakly.
std::shared_ptr<seed_epoch::SeedEpochContext> seed_epoch_context(std::weak_ptr<CoreSession> session);

}  // namespace account_change
}  // namespace pn
