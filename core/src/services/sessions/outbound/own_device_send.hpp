#pragma once
// The Bluetooth LE send command's send to another device of this account:
// the own-device ladder inside the lane heal. A trust-lane mismatch
// refreshes this device's trust state and, when that changed how it sees
// the peer, runs the ladder once more with the same inputs; the caller's
// session id has gone to the first run's first anchor by then.

#include <boost/asio/awaitable.hpp>

#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/lane_heal.hpp"

namespace pn::outbound {

boost::asio::awaitable<Result<StartedSendPtr>> run_own_device_send(LadderHost& ladder, HealHost& heal,
                                                                   OwnDeviceLadder send);

}  // namespace pn::outbound
