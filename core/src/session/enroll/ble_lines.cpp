/*
 * Passes each router call on to the enrollment service, locking the weak pointer anew for that
 * call only. With the service gone, questions answer false and an ended dial is ignored.
 */
#include "session/enroll/ble_lines.hpp"

#include "session/enroll/enroll_service.hpp"

namespace pn::enroll {

boost::asio::awaitable<Status> BleLines::enrollment_line(std::string conn_id,
                                                         std::shared_ptr<wires::ble::BleRawConn> raw,
                                                         std::string line) {
  (void)conn_id;
  auto service = service_.lock();
  // A default Status is success, so a line that arrives after the service has gone is not reported
  // as an error to the router.
  if (!service) co_return Status{};
  // The local `service` stays in the coroutine frame and keeps the service alive until the line is
  // served.
  auto served = service->serve_ble_line(std::move(raw), std::move(line));
  co_return co_await std::move(served);
}

bool BleLines::enrollment_link_up(const std::string& peer_handle, const std::string& conn_id) {
  auto service = service_.lock();
  return service && service->ble_link_up(peer_handle, conn_id);
}

void BleLines::enrollment_dial_ended(const std::string& peer_handle) {
  if (auto service = service_.lock()) service->ble_dial_ended(peer_handle);
}

bool BleLines::enrollment_on_conn(const std::string& conn_id) {
  auto service = service_.lock();
  return service && service->enrollment_on_conn(conn_id);
}

bool BleLines::offering_over_ble() {
  auto service = service_.lock();
  return service && service->ble_offer_open();
}

}  // namespace pn::enroll
