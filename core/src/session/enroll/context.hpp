#pragma once
// What the enrollment service asks of the program around it: only the
// follow-up of an account change, which restarts what the root runs for
// the account (discovery, the receive drivers' identity, registration).

namespace pn::enroll {

class EnrollContext {
 public:
  virtual ~EnrollContext() = default;
  // The device now holds another account: starts the account-change
  // follow-up without waiting for it.
  virtual void account_changed() = 0;
};

}  // namespace pn::enroll
