#pragma once
// The process-wide table of direct-link groups a receive path formed for a
// session and keeps until the session ends or takes another path. Releasing
// a group tears it down; it runs after the table's lock is let go.

#include <memory>
#include <string>

namespace pn::nearby::recv::group_hold {

class HeldGroup {
 public:
  virtual ~HeldGroup() = default;
  virtual void release() = 0;
};

// Replaces (and releases) a group already held under the key.
void hold(const std::string& key, std::shared_ptr<HeldGroup> group);
// Removes and releases the key's group; nothing without one.
void take(const std::string& key);
std::size_t held();

}  // namespace pn::nearby::recv::group_hold
