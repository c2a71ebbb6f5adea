#pragma once
// The core's state tables, except peer_transfer (peer_transfer.hpp). Each
// owner holds its table (or uses the process-wide one) and decides when to
// apply which cause; the rules every owner shares live here.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/sm/state_table.hpp"

namespace pn::services::peer_wifi {
struct FormationRecord;  // the peer Wi-Fi service's own record of a formation
}

namespace pn::sm {

template <class Extras>
struct ReplaceExtras {
  static void merge(Extras& stored, Extras&& incoming) { stored = std::move(incoming); }
};
struct NoExtras {};

// --- radio_avail: one row per radio lane; process-wide -----------------------

struct RadioAvailExtras {
  bool provisional = false;  // whether the row's last update was provisional
};
struct RadioAvailSpec : ReplaceExtras<RadioAvailExtras> {
  static constexpr std::string_view kName = "radio_avail";
  enum class State : std::uint8_t { Available, Off, Denied, NoApi };
  static std::string_view state_name(State s);
  using Role = NoRole;
  using Session = NoSession;
  using Extras = RadioAvailExtras;
};
using RadioAvailTable = StateTable<RadioAvailSpec>;

namespace radio_lane {
inline constexpr std::string_view kBle = "ble";
inline constexpr std::string_view kWifiAp = "wifi-ap";
inline constexpr std::string_view kWifiSta = "wifi-sta";
inline constexpr std::string_view kAwdl = "awdl";
}  // namespace radio_lane

namespace radio_cause {
inline constexpr std::string_view kBleRadioPhase = "ble-radio-phase";  // not provisional
inline constexpr std::string_view kBleCaps = "ble-caps";               // provisional
inline constexpr std::string_view kPeerWifiLanes = "peer-wifi-lanes";  // not provisional
}  // namespace radio_cause

RadioAvailTable& radio_avail_table();

// A provisional update is ignored while the lane's last update was not
// provisional; any other update applies. Logs the transition.
std::optional<RadioAvailTable::Transition> radio_avail_update(RadioAvailTable& table, std::string_view lane,
                                                              RadioAvailSpec::State state, bool provisional,
                                                              std::string_view cause);

// --- peer_presence: unified device registry ---------------------------------

struct PeerPresenceSpec : ReplaceExtras<NoExtras> {
  static constexpr std::string_view kName = "peer_presence";
  enum class State : std::uint8_t { Seen, Stale };
  static std::string_view state_name(State s);
  using Role = NoRole;
  using Session = NoSession;
  using Extras = NoExtras;
};
using PeerPresenceTable = StateTable<PeerPresenceSpec>;

// --- guided_step: guidance registry; keyed by session id and path -----------

enum class GuidedPath : std::uint8_t { LanDirect, PeerWifi, ServerP2p };

struct GuidedStepSpec : ReplaceExtras<NoExtras> {
  static constexpr std::string_view kName = "guided_step";
  enum class State : std::uint8_t { LanDirect, PeerWifi, ServerP2p };
  static std::string_view state_name(State s);
  using Role = GuidedPath;
  static std::string_view role_text(GuidedPath p);  // "lan-direct", "peer-wifi", "server-p2p"
  using Session = NoSession;
  using Extras = NoExtras;
};
using GuidedStepTable = StateTable<GuidedStepSpec>;

// --- ble_link: BLE control wire ---------------------------------------------

struct BleLinkSpec : ReplaceExtras<NoExtras> {
  static constexpr std::string_view kName = "ble_link";
  enum class State : std::uint8_t { Dialing, Up, UpAuth, Unproven, Abandoned };
  static std::string_view state_name(State s);
  using Role = NoRole;
  using Session = NoSession;
  using Extras = NoExtras;
};
using BleLinkTable = StateTable<BleLinkSpec>;

namespace ble_link_cause {
inline constexpr std::string_view kBridged = "bridged";
inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kDrainPeripheral = "drain-peripheral";
inline constexpr std::string_view kCrossConnectAbort = "cross-connect-abort";
inline constexpr std::string_view kInboundTiebreak = "inbound-tiebreak";
inline constexpr std::string_view kAbandon = "abandon";
inline constexpr std::string_view kAbandonNoDial = "abandon-no-dial";
inline constexpr std::string_view kLinkEndHoldsDial = "link-end-holds-dial";
}  // namespace ble_link_cause

// --- app_lifecycle: one row for the application; process-wide ---------------

struct AppLifecycleExtras {
  std::uint64_t last_seq = 0;  // sequence number of the last recorded edge
};
struct AppLifecycleSpec : ReplaceExtras<AppLifecycleExtras> {
  static constexpr std::string_view kName = "app_lifecycle";
  enum class State : std::uint8_t { Foreground, Background };
  static std::string_view state_name(State s);
  using Role = NoRole;
  using Session = NoSession;
  using Extras = AppLifecycleExtras;
};
using AppLifecycleTable = StateTable<AppLifecycleSpec>;

inline constexpr std::string_view kAppLifecycleRow = "app";
inline constexpr std::string_view kLifecycleEdge = "lifecycle edge";
inline constexpr std::string_view kOutOfOrderLifecycleEdge = "out-of-order lifecycle edge";

AppLifecycleTable& app_lifecycle_table();
// One more than the previous value; the first is 1.
std::uint64_t next_lifecycle_seq();

// Applies the edge unless its sequence number is not newer than the last
// recorded one, which is logged as the unknown-row line instead. True when applied.
bool record_lifecycle_edge(AppLifecycleTable& table, AppLifecycleSpec::State state, std::uint64_t seq);

// --- peer_wifi_link: peer Wi-Fi service; process-wide ------------------------

enum class PeerWifiLane : std::uint8_t { Host, Join, Awdl };

struct PeerWifiLinkExtras {
  std::shared_ptr<const services::peer_wifi::FormationRecord> formation;
};
struct PeerWifiLinkSpec : ReplaceExtras<PeerWifiLinkExtras> {
  static constexpr std::string_view kName = "peer_wifi_link";
  enum class State : std::uint8_t { Consent, Forming, Up, Draining };
  static std::string_view state_name(State s);
  using Role = PeerWifiLane;
  static std::string_view role_text(PeerWifiLane l);  // "host", "join", "awdl"
  using Session = std::uint64_t;
  using Extras = PeerWifiLinkExtras;
};
using PeerWifiLinkTable = StateTable<PeerWifiLinkSpec>;

inline constexpr std::int64_t kConsentExpiryMs = 35'000;
inline constexpr std::int64_t kFormationCeilingMs = 240'000;
inline constexpr std::int64_t kDrainExpiryMs = 15'000;

namespace peer_wifi_cause {
inline constexpr std::string_view kConsentExpired = "consent expired";
inline constexpr std::string_view kFormationCeiling = "formation ceiling";
inline constexpr std::string_view kDrainExpired = "drain expired";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kConsentDeclined = "consent declined";
inline constexpr std::string_view kConsentGranted = "consent granted";
inline constexpr std::string_view kFormed = "formed";
inline constexpr std::string_view kFormationFailed = "formation failed";
inline constexpr std::string_view kAdapterForming = "adapter-forming";
inline constexpr std::string_view kAdapterUp = "adapter-up";
inline constexpr std::string_view kAdapterDown = "adapter-down";
inline constexpr std::string_view kAdapterReport = "adapter-report";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kGroupReleased = "group released";
}  // namespace peer_wifi_cause

PeerWifiLinkTable& peer_wifi_link_table();

// Expires rows by how long they held their state: Consent removed after
// 35 s, Forming moved to Draining (keeping its formation) after 240 s,
// Draining removed after 15 s; Up never expires. Returns the transitions,
// to be logged after the lock is released.
std::vector<PeerWifiLinkTable::Transition> expire_link_rows(PeerWifiLinkTable::Locked& rows);

// The owner's handling of one formation event: expire rows, then run
// `event` under the same lock; every transition is logged afterwards.
template <class F>
void on_peer_wifi_event(PeerWifiLinkTable& table, F&& event) {
  std::vector<PeerWifiLinkTable::Transition> out;
  {
    auto rows = table.lock();
    out = expire_link_rows(rows);
    event(rows, out);
  }
  for (const auto& t : out) PeerWifiLinkTable::log_transition(t);
}

}  // namespace pn::sm
