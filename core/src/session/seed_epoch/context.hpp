#pragma once
// What the seed-epoch service asks of the program around it: only the
// follow-up of an account change (registration, signalling, discovery).

namespace pn::seed_epoch {

class SeedEpochContext {
 public:
  virtual ~SeedEpochContext() = default;
  // An installed rotation changed this device's account key: starts the
  // account-change follow-up without waiting for it.
  virtual void account_changed() = 0;
};

}  // namespace pn::seed_epoch
