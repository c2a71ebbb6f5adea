#pragma once
// The Bluetooth LE lane of an offer line: a push over each recipient
// device's live link, and for a device with none that can be dialled, a
// dial asked for now and waited on within one budget for the whole lane.
// Best effort like the other lanes: each skip or failure is one debug line.
// While the lane runs a "receiver_unreachable" of the offer is held back;
// after a push that went out it stays held 30 s more, else the hold goes.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "session/offers/offer_book.hpp"

namespace pn::offers {

inline constexpr std::chrono::milliseconds kBleLaneBudget{20'000};
inline constexpr std::chrono::milliseconds kBleLanePoll{250};
inline constexpr std::uint64_t kBleHoldAfterPushS = 30;

// What the lane asks of the program's Bluetooth LE wire.
class BleLaneSide {
 public:
  virtual ~BleLaneSide() = default;
  virtual bool has_live_link(const std::string& device_id) = 0;
  // No live link, a row in the auto-reconnect table and the BLE trust check.
  virtual bool dialable(const std::string& device_id) = 0;
  // Asks the auto-reconnect for a dial now; returns at once.
  virtual void kick(const std::string& device_id) = 0;
  // Blocking. Seals the line for the device on its live link, which must
  // be authenticated as that device; true when written.
  virtual bool push_over_ble(const std::string& device_id, const ControlMessage& line) = 0;
};

struct BleLaneJob {
  std::string offer_id;
  // Those with a live link when the offer was made, then the others.
  std::vector<std::string> devices;
  std::set<std::string> dialable;
  ControlMessage line;
};

class OfferBle final : public std::enable_shared_from_this<OfferBle> {
 public:
  OfferBle(std::shared_ptr<BleLaneSide> side, std::shared_ptr<OfferBook> book, std::shared_ptr<Clock> clock);

  // Splits the devices, notes the dialable ones and starts the lane on a
  // thread of its own; false (nothing started) for no device.
  bool start_lane(const std::string& offer_id, const std::vector<std::string>& devices, ControlMessage line);
  // The job the lane would run, as start_lane builds it.
  BleLaneJob job_for(const std::string& offer_id, const std::vector<std::string>& devices, ControlMessage line);
  // The lane's body (blocking); the count of devices the line reached.
  std::size_t run_lane(const BleLaneJob& job);

  bool push_over_ble(const std::string& device_id, const ControlMessage& line) {
    return side_->push_over_ble(device_id, line);
  }

 private:
  const std::shared_ptr<BleLaneSide> side_;
  const std::shared_ptr<OfferBook> book_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::offers
