#pragma once
// The process-wide table of direct-link groups a receive path formed for a
// session and keeps until the session ends or takes another path. Releasing
// a group tears it down; it runs after the table's lock is let go.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/clock/clock.hpp"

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

// How long a settled receive keeps its group: the sender reads the last
// upload's answer and the verdicts over it, and ends its own side first.
inline constexpr std::chrono::milliseconds kSettledGrace{10'000};

// Releases the group held under the key now, once `grace` has passed, when
// the key still holds that same group (a later one under it is not this
// wait's). Nothing without a group, or when the clock's wait is cancelled.
boost::asio::awaitable<void> release_after(std::string key, std::shared_ptr<Clock> clock,
                                           std::chrono::milliseconds grace);

}  // namespace pn::nearby::recv::group_hold
