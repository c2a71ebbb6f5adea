#pragma once
// Enrollment as the page's enrollment commands drive it, over the LAN and
// over Bluetooth LE: what the session hands out instead of the service,
// with the live offer the page shows.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "ports/enrollment_listener.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/offer.hpp"
#include "services/enroll/qr.hpp"
#include "services/enroll/seen_offers.hpp"

namespace pn::enroll {

// The live TCP offer: its texts, its shared gate and cell, and the accept task.
class EnrollEngineService {
 public:
  std::string qr_text;
  std::string code_text;
  Id16 enroll_id{};
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>();
  std::shared_ptr<OfferCell> cell;

  ~EnrollEngineService();
  // Ends the accept task and waits for it; a plain thread only.
  void stop();
  void set_task(JoinHandle<void> task) { *task_.lock() = std::move(task); }

 private:
  Mutex<std::optional<JoinHandle<void>>> task_{"enroll offer task lock"};
};

// The LAN lane: this device's offer, the discovery of others' and a join.
class LanEnrollVerbs {
 public:
  virtual ~LanEnrollVerbs() = default;
  virtual Result<std::shared_ptr<EnrollEngineService>> start_offer(const boost::asio::ip::address& advertised,
                                                                   std::shared_ptr<EnrollmentListener> listener) = 0;
  virtual void stop_offer() = 0;
  virtual Status approve_joiner(const std::string& enroll_id, const std::vector<std::string>& words) = 0;
  virtual Result<std::shared_ptr<EnrollEngineService>> live_offer() = 0;
  virtual Status start_discovery() = 0;
  virtual void stop_discovery() = 0;
  virtual void set_offer_seen_sink(std::shared_ptr<EnrollOfferSeenListener> sink) = 0;
  virtual const std::shared_ptr<SeenOfferTable>& seen_offers() const = 0;
  virtual Result<std::string> begin_join(const EnrollQrPayload& target, std::shared_ptr<EnrollmentListener> listener) = 0;
  virtual void cancel_join() = 0;
  virtual Status confirm_join(const std::string& enroll_id, std::vector<std::string> words) = 0;
};

// The Bluetooth LE lane: its offer, a join and the invites to a device.
class BleEnrollVerbs {
 public:
  virtual ~BleEnrollVerbs() = default;
  virtual void set_invite_listener(std::shared_ptr<EnrollmentListener> listener) = 0;
  virtual Result<std::string> start_ble_offer(std::shared_ptr<EnrollmentListener> listener) = 0;
  virtual Status approve_ble_joiner(const std::string& enroll_id, const std::vector<std::string>& words) = 0;
  virtual Result<std::string> ble_offer_qr() = 0;
  virtual void stop_ble_offer() = 0;
  virtual Result<std::string> begin_ble_join(const std::string& device_id, std::optional<EnrollQrPayload> target,
                                             std::shared_ptr<EnrollmentListener> listener) = 0;
  virtual Status invite_device(const std::string& device_key) = 0;
  virtual Status accept_invite(const std::string& enroll_id) = 0;
  virtual Status decline_invite(const std::string& enroll_id) = 0;
};

class EnrollVerbs : public LanEnrollVerbs, public BleEnrollVerbs {};

}  // namespace pn::enroll
