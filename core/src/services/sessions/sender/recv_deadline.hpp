#pragma once
// One control receive bounded by a deadline on the injected clock.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::sessions {

// The next message, nothing when the deadline passed first, or the
// transport's error. A message the receive brought as the deadline passed is
// returned, not dropped; a receive the deadline cut short loses no line on
// the transports that keep what they had read for the next call.
boost::asio::awaitable<Result<std::optional<ControlMessage>>> recv_until(Clock& clock, ControlTransportHandle control,
                                                                         std::int64_t deadline_ms);

}  // namespace pn::sessions
