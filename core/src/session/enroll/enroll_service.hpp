#pragma once
// The enrollment service of the core session: the live LAN offer (its
// listener on TCP 53319, the accept task, its beacon), enrollment discovery
// and its table of seen offers, and the joins this device runs. It reaches
// the session only through the enrollment host its context makes per use.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/clock/clock.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "ports/enrollment_listener.hpp"
#include "services/enroll/beacon.hpp"
#include "services/enroll/exchange.hpp"
#include "services/enroll/offer.hpp"

namespace pn::enrollment {
class EnrollmentHost;
}

namespace pn::enroll {

PnError session_gone_error();

// How long the accept task waits for a connection's first line before it
// gives the connection up and keeps the offer for the next one.
inline constexpr std::chrono::seconds kFirstLineWait{10};
inline constexpr std::chrono::milliseconds kAcceptSlice{200};

struct EnrollContext {
  // The session's host for one use; empty once the session is gone.
  std::function<std::shared_ptr<enrollment::EnrollmentHost>()> host;
  // Hands the roster's device list to the registered roster listener.
  std::function<void()> notify_roster;
  std::shared_ptr<Clock> clock;
};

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
  Mutex<std::optional<JoinHandle<void>>> task_{"task lock"};
};

class EnrollService : public std::enable_shared_from_this<EnrollService> {
 public:
  explicit EnrollService(EnrollContext context);
  EnrollService(const EnrollService&) = delete;
  EnrollService& operator=(const EnrollService&) = delete;

  // The offer's verbs; blocking, on a command's thread.
  Result<std::shared_ptr<EnrollEngineService>> start_offer(const boost::asio::ip::address& advertised,
                                                           std::shared_ptr<EnrollmentListener> listener);
  void stop_offer();
  Status approve_joiner(const std::string& enroll_id, const std::vector<std::string>& words);
  // InvalidArgument "no active enrollment offer".
  Result<std::shared_ptr<EnrollEngineService>> live_offer();

  Status start_discovery();
  void stop_discovery();
  void set_offer_seen_sink(std::shared_ptr<EnrollOfferSeenListener> sink);
  const std::shared_ptr<SeenOfferTable>& seen_offers() const { return seen_; }

  // Starts the joiner's task and returns the enroll id text.
  Result<std::string> begin_join(const EnrollQrPayload& target, std::shared_ptr<EnrollmentListener> listener);
  void cancel_join();

  // The listener of invites into another account and the sessions they start.
  void set_invite_listener(std::shared_ptr<EnrollmentListener> listener);
  // The Bluetooth LE offer's QR text; InvalidArgument "no active BLE enrollment offer".
  Result<std::string> ble_offer_qr();
  void stop_ble_offer();

  // The close: the offer, its beacon and discovery stop.
  void shutdown();

  // Installs a finished join, or reports its failure.
  void finish_join(Result<JoinResult> outcome, EnrollmentListener& listener, const std::string& enroll_id);

 private:
  Result<OfferMaterial> offer_material(enrollment::EnrollmentHost& host);
  Status install(enrollment::EnrollmentHost& host, JoinResult& result);

  EnrollContext context_;
  Mutex<std::shared_ptr<EnrollEngineService>> live_{"live_enroll_offer lock"};
  Mutex<std::shared_ptr<EnrollBeaconTask>> beacon_{"enroll beacon lock"};
  Mutex<std::shared_ptr<EnrollBeaconTask>> listen_{"enroll beacon listen lock"};
  std::shared_ptr<SeenOfferTable> seen_ = std::make_shared<SeenOfferTable>();
  std::shared_ptr<SinkSlot> sink_ = std::make_shared<SinkSlot>("offer seen sink lock");
  Mutex<std::shared_ptr<AbortSignal>> join_abort_{"join abort lock"};
  Mutex<std::shared_ptr<EnrollmentListener>> invite_listener_{"enroll invite listener lock"};
  // Filled by the Bluetooth LE offer start.
  Mutex<std::optional<std::string>> ble_offer_qr_{"ble_enroll_offer lock"};
};

}  // namespace pn::enroll
