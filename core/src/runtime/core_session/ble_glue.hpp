#pragma once
// The session's side of the Bluetooth LE service (session/ble): the one call
// each of what only the program holds, holding the session weakly, and the
// service built with the handlers of the other services' lines.

#include <memory>

#include "platform/clock/clock.hpp"
#include "session/ble/ble_service.hpp"
#include "session/ble/device_rows.hpp"
#include "wires/ble/host.hpp"
#include "wires/ble/line_router.hpp"

namespace pn {
class CoreSession;
}
namespace pn::unified {
class UnifiedHub;
}

namespace pn::core_session {

// What the links tell the unified device list, and read of it.
std::shared_ptr<ble_service::DeviceRows> make_ble_device_rows(std::weak_ptr<CoreSession> session,
                                                              std::shared_ptr<unified::UnifiedHub> hub,
                                                              std::shared_ptr<Clock> clock);
// The service over the session's keys, stores and services; `book` is the
// pairing service's link book.
std::shared_ptr<ble_service::BleService> make_ble_service(CoreSession& s, std::shared_ptr<ble_service::DeviceRows> rows,
                                                          std::shared_ptr<wires::ble::LinkBook> book);
// The handlers of the lines pair state and the receive side serve, on the
// wire's router.
void route_ble_lines(CoreSession& s, const std::shared_ptr<ble_service::DeviceRows>& rows);

}  // namespace pn::core_session
