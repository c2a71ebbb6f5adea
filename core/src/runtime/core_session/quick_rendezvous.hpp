#pragma once
// Quick share over Bluetooth LE: the showing side's token on the air with
// its watch and the advertiser giving up and coming back; the seeking
// side's targets (a typed code, a scanned link) and what their sighting
// starts; the code request answered and asked on a link; and the pairing
// sender run on the link it dialled.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/pairing/live/sender.hpp"

namespace pn {
class CoreSession;
}
namespace pn::quick_share {
struct QuickCodeReply;
}
namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::quick_rendezvous {

inline constexpr std::int64_t kWatchTickMs = 2'000;
inline constexpr unsigned kWatchReassertTicks = 5;
inline constexpr std::int64_t kWatchLifetimeMs = 180'000;
inline constexpr std::int64_t kCodeTargetMs = 20'000;
inline constexpr std::int64_t kScanGraceMs = 60'000;

// The BLE control plane runs.
bool ble_plane_present(CoreSession& s);
// The plane runs, is visible and its radio can advertise.
bool can_advertise(CoreSession& s);
bool advertising_up(CoreSession& s);
// The BLE control plane runs and its scan is not up.
bool scan_down(CoreSession& s);

// The window's token on the air, and the watch that keeps it there while the
// window lives (180 s at most).
Status show_token(CoreSession& s, const std::string& code, const std::array<std::uint8_t, 8>& token);
// The advertiser gave up (a BLE-only window is parked) or came back (the
// parked window is armed again).
void advertiser_changed(const std::shared_ptr<CoreSession>& s, bool up);

// A typed code's target (20 s); InvalidArgument without a plane.
Status arm_code(CoreSession& s, const std::string& code, std::shared_ptr<quick_share::QuickCodeReply> reply);
// The end of a typed-code search: its target and pending code go.
void clear_code(CoreSession& s, const std::string& code);
// A scanned link's target with its prepared session (until `exp` + 60 s).
Status arm_scan(CoreSession& s, pairing::SendingSession session, const std::string& peer,
                const std::array<std::uint8_t, 8>& token, std::int64_t deadline_unix_ms);

// The link dialled for a scanned link came up / its dial failed: true when
// the pairing was a rendezvous's.
bool scan_link_up(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const std::string& conn);
bool scan_dial_failed(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const PnError& error);

}  // namespace pn::quick_rendezvous

namespace pn::quick_code {

// A dialled link came up: the typed code waiting for it is asked on it.
bool claim_pending_code(const std::shared_ptr<CoreSession>& s, const std::string& address, const std::string& conn);
// A typed code's dial failed: its search hears it.
void dial_failed(const std::shared_ptr<CoreSession>& s, const std::string& address);
// A "quick-code-req" on a link: the armed window's link written back when
// the digits are the window's (a conn is one requester).
boost::asio::awaitable<Status> answer_code_request(std::shared_ptr<CoreSession> s, std::string conn,
                                                   std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);

}  // namespace pn::quick_code
