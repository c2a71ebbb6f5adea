#pragma once
// The enrollment's lines and links on the Bluetooth LE wire, for its
// router: "enroll-*" lines served, dialled links taken by the join or
// invite waiting for them, dials that ended without a link. Holds the
// enrollment service weakly; once it is gone the lines are dropped.

#include <memory>
#include <string>

#include "wires/ble/line_router.hpp"

namespace pn::enroll {

class EnrollService;

class BleLines final : public wires::ble::EnrollmentHandler {
 public:
  explicit BleLines(std::weak_ptr<EnrollService> service) : service_(std::move(service)) {}

  boost::asio::awaitable<Status> enrollment_line(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                                 std::string line) override;
  bool enrollment_link_up(const std::string& peer_handle, const std::string& conn_id) override;
  void enrollment_dial_ended(const std::string& peer_handle) override;
  bool enrollment_on_conn(const std::string& conn_id) override;
  bool offering_over_ble() override;

 private:
  const std::weak_ptr<EnrollService> service_;
};

}  // namespace pn::enroll
