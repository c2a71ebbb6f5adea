#pragma once
// What the account-change follow-up asks of the program around it: only
// the restart of discovery, whose start and stop span the root's verbs
// (account LAN discovery and the nearby scan it feeds).

namespace pn::account_change {

class AccountChangeContext {
 public:
  virtual ~AccountChangeContext() = default;
  // Stops account LAN discovery and starts it again for the identity there
  // is now (none without one). May wait on the runtime.
  virtual void restart_discovery() = 0;
};

}  // namespace pn::account_change
