#pragma once
// Quick share on the pairing service: the armed and parked windows, what the
// pairing layer asks of them (the QuickShareHooks it calls up into), the
// session records a verified quick-send ceremony claims, and the listener
// calls. Installed in the pairing service with `install`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/quick_share_listener.hpp"
#include "services/pairing/live/quick_hooks.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/window.hpp"

namespace pn::quick_share {

inline constexpr std::string_view kTarget = "pn::svc::quick_share";

// What an armed window shows (without its engine).
struct ArmedView {
  std::string payload;
  std::string code;
  std::int64_t expiry_ms = 0;
};

// The typed-code search's one answer from the Bluetooth lane: the begun
// quick share's peer id or the lane's error. The first message is kept.
struct QuickCodeReply {
  Mutex<std::optional<Result<std::string>>> slot{"quick code reply lock"};
  std::atomic<bool> closed{false};  // the search ended: nothing is read any more
  // False when a message is held already or nobody reads.
  bool send(Result<std::string> message) {
    auto held = slot.lock();
    if (held->has_value() || closed.load()) return false;
    *held = std::move(message);
    return true;
  }
  std::optional<Result<std::string>> take() { return std::exchange(*slot.lock(), std::nullopt); }
};

class QuickShare final : public pairing::QuickShareHooks, public std::enable_shared_from_this<QuickShare> {
 public:
  explicit QuickShare(std::weak_ptr<PairingService> service) : service_(std::move(service)) {}
  // Makes a QuickShare and installs it as the service's quick-share hooks.
  static std::shared_ptr<QuickShare> install(const std::shared_ptr<PairingService>& service);

  // ---- windows -------------------------------------------------------------
  void arm(QuickWindow window);
  void cancel_armed();
  std::optional<ArmedView> armed_window(std::int64_t now_ms);
  // Takes the armed window out when it is this code's (its expiry passed).
  void expire(const std::string& code);

  // ---- pairing hooks -------------------------------------------------------
  std::optional<std::string> answer_code(std::string_view line, std::string_view requester) override;
  pairing::PairingResult<pairing::SharedEngine> take_for_hello(const pairing::NearbyPairHello& hello,
                                                               std::string_view source) override;
  pairing::PairingResult<std::string> claim_session(const std::string& pairing_id,
                                                    const std::optional<boost::asio::ip::tcp::endpoint>& peer_addr,
                                                    const PairingRecord& record) override;
  void sas_ready(const std::string& pairing_id, std::vector<std::string> words) override;
  void report_outcome(const std::string& window_id, std::optional<pairing::PairingAbortReason> reason,
                      const pairing::PumpOutcome& outcome) override;

  // ---- listener ------------------------------------------------------------
  void notify_disarmed(QuickShareDisarmReason reason);
  void notify_lane_down(bool ble);
  void notify_failed(const std::string& window_id, QuickShareFailReason reason, const PnError& error);

  // ---- sessions ------------------------------------------------------------
  std::vector<std::string> session_peers();
  bool end_record(const std::string& peer_id, QuickShareEndReason reason);
  std::optional<QuickShareRecord> record_for_peer(const std::string& peer_id);
  std::optional<PairingRecord> live_record(const std::string& peer_id) override {
    auto q = record_for_peer(peer_id);
    if (!q) return std::nullopt;
    return std::move(q->pairing);
  }
  void lookup_record_now(const std::string& peer_id);
  void on_transfer_completed(const std::string& peer_id, std::uint32_t file_count);
  // Every record out, remembered as ended, the listener told ("local-end").
  std::size_t end_all();

  // The stop flag of the showing side's LAN beacon task, when one runs.
  Mutex<std::shared_ptr<std::atomic<bool>>> beacon{"quick beacon lock"};
  // Stops the LAN beacon (nothing without one).
  void stop_beacon();

  // ---- the advertiser gives up and comes back -------------------------------
  // A window whose link carries no address is taken down (disarmed
  // "radio-lost") and parked; its code when one was.
  std::optional<std::string> park_ble_only();
  // The parked window out, unless it expired (then dropped).
  std::optional<QuickWindow> take_parked(std::int64_t now_ms);
  // The code of the parked window.
  std::optional<std::string> parked_code();
  void drop_parked(const std::string& code);

 private:
  std::shared_ptr<PairingService> service();
  std::shared_ptr<QuickShareListener> listener();

  std::weak_ptr<PairingService> service_;
  Mutex<std::optional<QuickWindow>> armed_{"quick armed lock"};
  Mutex<std::optional<QuickWindow>> parked_{"quick radio-lost lock"};
};

// The outcome of a quick-send handshake as the listener hears it.
struct OutcomeReport {
  bool established = false;
  std::string peer;
  QuickShareFailReason reason = QuickShareFailReason::Unknown;
  std::optional<PnError> error;
};
OutcomeReport outcome_report(std::optional<pairing::PairingAbortReason> reason, const pairing::PumpOutcome& outcome);

}  // namespace pn::quick_share
