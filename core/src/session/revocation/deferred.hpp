#pragma once
// The revocations parked behind a running transfer, as the presence
// heartbeat's tick releases them.

namespace pn::revocation {

class DeferredRevocations {
 public:
  virtual ~DeferredRevocations() = default;
  // One pass over the parked devices: those whose transfer ended go.
  virtual void release_deferred() = 0;
};

}  // namespace pn::revocation
