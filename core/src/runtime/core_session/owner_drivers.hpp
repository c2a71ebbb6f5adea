#pragma once
// The drivers behind the core session's inbound-session operations, as the
// services that own them install them in the session. Until one is
// installed an inbound session ends with an error saying the driver is not
// built. (Pair-state lines and heartbeats go to the pair-state engine.)

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"

namespace pn {

class CoreSession;

inline constexpr std::string_view kSameAccountDriverMissing =
    "the same-account receive driver is not built in this program yet";
inline constexpr std::string_view kNearbyDriverMissing = "the nearby receive driver is not built in this program yet";
inline constexpr std::string_view kCandidateProbeMissing = "the candidate probe is not built in this program yet";

// Each driver runs one inbound session to its end, with the core session as
// its SessionOwner host.
class SameAccountReceiveDriver {
 public:
  virtual ~SameAccountReceiveDriver() = default;
  virtual asio::awaitable<Status> run(CoreSession& host, SameAccountReceiveInput input) = 0;
};

class NearbyReceiveDriver {
 public:
  virtual ~NearbyReceiveDriver() = default;
  virtual asio::awaitable<Status> run(CoreSession& host, NearbyReceiveInput input) = 0;
};

}  // namespace pn
