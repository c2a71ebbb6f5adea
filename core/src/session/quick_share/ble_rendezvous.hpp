#pragma once
// Quick share over Bluetooth LE: the showing side's token on the air with
// its watch and the advertiser giving up and coming back; the seeking
// side's targets (a typed code, a scanned link) and what their sighting
// starts; the code request answered and asked on a link; and the pairing
// sender run on the link it dialled. What it asks of the BLE wire and the
// pairing side comes through its context.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/quick_share/link.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/line_router.hpp"

namespace pn {
class PairingService;
}
namespace pn::wires::ble {
class BleControlService;
class BleRawConn;
}  // namespace pn::wires::ble

namespace pn::quick_share {

class QuickShare;
struct QuickCodeReply;

inline constexpr std::int64_t kWatchTickMs = 2'000;
inline constexpr unsigned kWatchReassertTicks = 5;
inline constexpr std::int64_t kWatchLifetimeMs = 180'000;
inline constexpr std::int64_t kCodeTargetMs = 20'000;
inline constexpr std::int64_t kScanGraceMs = 60'000;
// How long an answered code's link waits for the seeker's next line.
inline constexpr std::int64_t kAnsweredNextLineMs = 10'000;

// The quick-send sender prepared from a link, and the peer it expects.
struct PreparedSender {
  pairing::SendingSession session;
  std::string peer;
};

// The address a typed code's rendezvous dials, waiting for its link.
struct PendingQuickCode {
  std::string address;
  std::shared_ptr<QuickCodeReply> reply;
  std::string code;
};

class RendezvousContext {
 public:
  virtual ~RendezvousContext() = default;
  // The BLE control wire; nothing before the open built it.
  virtual std::shared_ptr<wires::ble::BleControlService> ble() = 0;
  // The pairing service: the sender's runs and the links they establish.
  virtual std::shared_ptr<PairingService> pairing() = 0;
  // A new code or a fresh scan ends the quick-share sessions before it.
  virtual void supersede() = 0;
  // The quick-send sender from a checked link; InvalidArgument once it is past `exp` + 60 s.
  virtual Result<PreparedSender> prepare_sender(const QuickShareQr& qr, bool typed) = 0;
  // Runs a task on the runtime; the session's close ends it.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
};

// The quick-code lines and the rendezvous's dials of the BLE wire come here
// through its router.
class BleRendezvous final : public wires::ble::QuickShareHandler, public std::enable_shared_from_this<BleRendezvous> {
 public:
  BleRendezvous(std::shared_ptr<RendezvousContext> context, std::shared_ptr<peers::Addresses> addresses,
                std::shared_ptr<Clock> clock, std::shared_ptr<QuickShare> share);
  BleRendezvous(const BleRendezvous&) = delete;
  BleRendezvous& operator=(const BleRendezvous&) = delete;

  // The BLE control plane runs.
  bool plane_present();
  // The plane runs, is visible and its radio can advertise.
  bool can_advertise();
  bool advertising_up();
  // The BLE control plane runs and its scan is not up.
  bool scan_down();

  // The window's token on the air, and the watch that keeps it there while
  // the window lives (180 s at most).
  Status show_token(const std::string& code, const std::array<std::uint8_t, 8>& token);
  // The advertiser gave up (a BLE-only window is parked) or came back (the
  // parked window is armed again).
  void advertiser_changed(bool up) override;
  std::vector<std::string> session_peers() override;

  // A typed code's target (20 s); InvalidArgument without a plane.
  Status arm_code(const std::string& code, std::shared_ptr<QuickCodeReply> reply);
  // The end of a typed-code search: its target and pending code go.
  void clear_code(const std::string& code);
  // A scanned link's target with its prepared session (until `deadline_unix_ms`).
  Status arm_scan(pairing::SendingSession session, const std::string& peer, const std::array<std::uint8_t, 8>& token,
                  std::int64_t deadline_unix_ms);

  // The link dialled for a scanned link came up / its dial failed: true when
  // the pairing was a rendezvous's.
  bool scan_link_up(const std::string& pairing_id, const std::string& conn) override;
  bool scan_dial_failed(const std::string& pairing_id, const PnError& error) override;

  // A dialled link came up: the typed code waiting for it is asked on it.
  bool claim_pending_code(const std::string& address, const std::string& conn) override;
  // A typed code's dial failed: its search hears it.
  void dial_failed(const std::string& address) override;
  // A "quick-code-req" on a link: the armed window's link written back when
  // the digits are the window's (a conn is one requester), then the link's
  // next line (the seeker's hello) when it comes within 10 s. Nothing
  // without an answer, after a failed write, past the 10 s or when the link
  // ends.
  boost::asio::awaitable<std::optional<std::string>> answer_code_request(
      std::string conn, std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);
  boost::asio::awaitable<std::optional<std::string>> quick_code_line(std::string conn,
                                                                     std::shared_ptr<wires::ble::BleRawConn> raw,
                                                                     std::string line) override {
    return answer_code_request(std::move(conn), std::move(raw), std::move(line));
  }

 private:
  struct Impl;
  class ScanJob;
  class CodeJob;

  const std::shared_ptr<RendezvousContext> context_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<QuickShare> share_;
  Mutex<std::optional<PendingQuickCode>> pending_code_{"pending quick code lock"};
  // The scan jobs whose dial is under way, by pairing id; the BLE wire's
  // pending pairings bound how many.
  Mutex<std::map<std::string, std::shared_ptr<ScanJob>>> dialing_scans_{"quick scan dials lock"};
};

}  // namespace pn::quick_share
