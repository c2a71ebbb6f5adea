#pragma once
// What follows an account change under this device (creation, join,
// recovery, rotation, wipe), as the services that make one reach it.

namespace pn::account_change {

class AccountChanges {
 public:
  virtual ~AccountChanges() = default;
  // A running receiver and the relay listeners take this device's identity
  // as it now stands: the accept context is rebuilt, and each roster device
  // gets its relay listener. Never waits on the runtime.
  virtual void refresh_listeners() = 0;
  // A plain thread only: the account link follows the identity's account,
  // the listeners are refreshed, discovery restarted; with
  // an identity and a signalling URL a thread of its own then registers the
  // device, ensures the signalling client and starts the heartbeat.
  virtual void follow_up() = 0;
  // From any thread: the listeners refreshed now, the follow-up above on a
  // thread of its own.
  virtual void follow_up_later() = 0;
};

}  // namespace pn::account_change
