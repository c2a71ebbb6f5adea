#pragma once
// The drivers behind the core session's SessionOwner operations, as the
// services that own them install them in the session: the pair-state engine
// (received carriers and heartbeat attempts) and the two receive drivers.
// Until one is installed its operation does the least that loses nothing:
// a carrier is dropped with a debug line, a heartbeat is not sent, an
// inbound session ends with an error saying the driver is not built.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"
#include "services/pair_state/carrier.hpp"

namespace pn {

class CoreSession;

inline constexpr std::string_view kMalformedPairStateLine =
    "[pellun/pair-state] dropping malformed pair-state carrier on conn {}";
inline constexpr std::string_view kSameAccountDriverMissing =
    "the same-account receive driver is not built in this program yet";
inline constexpr std::string_view kNearbyDriverMissing = "the nearby receive driver is not built in this program yet";
inline constexpr std::string_view kCandidateProbeMissing = "the candidate probe is not built in this program yet";

class PairStateEngine {
 public:
  virtual ~PairStateEngine() = default;
  // A received carrier whose framing checked out.
  virtual asio::awaitable<void> handle_message(CoreSession& session, PairStateLine line,
                                               pair_state::PairStateCarrier message) = 0;
  // One heartbeat attempt with the peer; the interval was checked (and the
  // attempt recorded under "heartbeat lock") before it is called.
  virtual asio::awaitable<void> heartbeat_attempt(CoreSession& session, std::string peer_id,
                                                  ControlTransportHandle transport) = 0;
};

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
