#pragma once
// The revocations of this account's devices as the other services reach them.

#include <set>
#include <string>
#include <vector>

namespace pn::revocation {

// As the presence heartbeat's tick releases the parked ones.
class DeferredRevocations {
 public:
  virtual ~DeferredRevocations() = default;
  // One pass over the parked devices: those whose transfer ended go.
  virtual void release_deferred() = 0;
};

// As a roster refresh hands over the roster's revocations.
class RosterRevocations {
 public:
  virtual ~RosterRevocations() = default;
  // Each device of `all` not acted on before is torn down now, or parked
  // while a transfer with it runs. The devices new to this call.
  virtual std::vector<std::string> apply(const std::set<std::string>& all) = 0;
};

}  // namespace pn::revocation
