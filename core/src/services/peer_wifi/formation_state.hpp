#pragma once
// The state of direct Wi-Fi formation attempts: the service's refusal and
// failure values, the peer_wifi_link table that follows every attempt from
// consent to tear-down (its time limits checked whenever an event is
// applied), the quarantine of peers whose attempts keep failing, the
// remembered declines, the joiner's checks of the host's credentials and the
// bounded wait for the peer's reply. Times are the injected clock's
// monotonic milliseconds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/sm/tables.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "platform/peer_wifi/group.hpp"
#include "services/peer_wifi/lanes.hpp"

namespace pn::services::peer_wifi {
// What a link row remembers of its attempt beside its state.
struct FormationRecord {
  std::string device_id;   // this device's, from the opening event
  std::string session_id;  // 32 lowercase hex
  std::optional<std::string> local_ip;
  std::optional<std::string> peer_ip;
};
}  // namespace pn::services::peer_wifi

namespace pn::peer_wifi {

inline constexpr std::string_view kLog = "pn::svc::peer_wifi";

// ---- refusals and failures ------------------------------------------------------------
struct Incapable {
  std::string device;
  LaneElection election;
};
struct AlreadyGrouped {
  std::string device;
};
struct AwdlNoBridge {};
struct Quarantined {
  std::string device;
};
struct NoConsent {
  std::string device;
};
struct StageFailed {
  std::string stage, error;
};
struct BadCredentials {
  std::string reason;
};
struct Handshake {
  std::string stage, error;
};
struct Unconfirmed {
  std::string address, error;
};
using PeerWifiError =
    std::variant<Incapable, AlreadyGrouped, AwdlNoBridge, Quarantined, NoConsent, StageFailed, BadCredentials, Handshake,
                 Unconfirmed>;
// The value's text, a device shown by the first 8 characters of its id.
std::string error_text(const PeerWifiError& e);
PnError to_pn_error(const PeerWifiError& e);

// ---- the peer_wifi_link table ---------------------------------------------------------
// Rows live in the process-wide sm::PeerWifiLinkTable (id: the peer, role: the
// lane, session: the generation); its clock times them.
struct LinkKey {
  std::string peer;
  std::uint64_t generation = 0;
  ElectedLane lane = ElectedLane::Host;
  friend bool operator==(const LinkKey&, const LinkKey&) = default;
};

struct LinkOpen {
  std::string device_id;   // this device's
  std::string session_id;  // 32 lowercase hex
};
struct LinkConsentAnswer {
  bool granted = false;
};
struct LinkFormed {};
struct LinkFormationFailed {};
struct LinkReport {
  std::string cause;
};
using LinkEvent = std::variant<LinkOpen, LinkConsentAnswer, LinkFormed, LinkFormationFailed, LinkReport>;

struct ActOpened {};
struct ActForm {
  ElectedLane lane;
};
struct ActRelease {
  std::uint64_t generation;
};
struct ActBusy {};
using LinkAction = std::variant<ActOpened, ActForm, ActRelease, ActBusy>;
bool has_busy(const std::vector<LinkAction>& actions);
bool has_form(const std::vector<LinkAction>& actions);

// What the port reports of an attempt's group.
using platform::peer_wifi::AdapterLinkState;
using platform::peer_wifi::ReportDown;
using platform::peer_wifi::ReportForming;
using platform::peer_wifi::ReportUp;

using LinkState = sm::PeerWifiLinkSpec::State;

struct LinkRow {
  LinkState state = LinkState::Consent;
  std::int64_t since_ms = 0;
  std::string device_id;
  std::string session_id;
  std::optional<std::string> local_ip;
  std::optional<std::string> peer_ip;
};

class LinkTable {
 public:
  explicit LinkTable(sm::PeerWifiLinkTable& table = sm::peer_wifi_link_table()) : table_(table) {}
  // Expires rows first (time limits are checked only here), then applies the event.
  std::vector<LinkAction> apply(const LinkKey& key, const LinkEvent& event);
  // An adapter's report for `generation`; true when it is to go to the page (no
  // later attempt holds a row that is not draining).
  bool report(std::uint64_t generation, const AdapterLinkState& state);
  std::optional<LinkRow> row(const LinkKey& key);
  // The row of a generation, whatever its peer and lane.
  std::optional<std::pair<LinkKey, LinkRow>> row_of(std::uint64_t generation);
  std::size_t size() { return table_.size(); }

 private:
  sm::PeerWifiLinkTable& table_;
};

// ---- quarantine and declines ----------------------------------------------------------
inline constexpr std::int64_t kQuarantineWindowMs = 30'000;
inline constexpr std::size_t kQuarantineThreshold = 2;
inline constexpr std::int64_t kDeclineMemoryMs = 180'000;

class FormationState {
 public:
  // Quarantine first, then the election (each device passing its own record and id first).
  std::variant<ElectedLane, PeerWifiError> begin(const control::PeerWifiCapsAdv& local,
                                                 const control::PeerWifiCapsAdv& peer, const std::string& local_id,
                                                 const std::string& peer_id, std::int64_t now_ms);
  void record_failure(const std::string& peer, std::int64_t now_ms);
  void remember_decline(const std::string& peer, std::int64_t now_ms);
  // A decline of this peer less than 180 s ago.
  bool declined_recently(const std::string& peer, std::int64_t now_ms);

 private:
  struct Books {
    std::map<std::string, std::int64_t> declines;
    std::map<std::string, std::vector<std::int64_t>> failures;
  };
  Mutex<Books> books_{"peer wifi formation state lock"};
};

// ---- the joiner's checks of the host's credentials ------------------------------------
// The first failed check's reason, in the handshake's order; nothing when usable.
std::optional<std::string> credentials_refusal(const control::PeerWifiCreds& creds, std::string_view session_id);

// ---- the wait for the peer's reply ----------------------------------------------------
inline constexpr std::int64_t kReplyCeilingMs = 120'000;
inline constexpr std::int64_t kReplySilenceMs = 20'000;
inline constexpr std::int64_t kExtensionCapMs = 70'000;

// 20 s without news, 120 s in all; a keep-waiting notice re-arms the silence
// deadline by its wait (at most 70 s), never past the ceiling.
class ReplyWait {
 public:
  ReplyWait(std::string session_id, std::int64_t now_ms)
      : session_(std::move(session_id)), ceiling_(now_ms + kReplyCeilingMs), deadline_(now_ms + kReplySilenceMs) {}
  // When the receive gives up: the earlier of the two deadlines.
  std::int64_t limit() const { return std::min(ceiling_, deadline_); }
  struct Extended {
    std::int64_t granted_ms;
  };
  struct Ignored {};
  struct Abandoned {};
  // A "peer-wifi-forming" line that arrived at `now_ms`.
  std::variant<Extended, Ignored, Abandoned> on_forming(const control::PeerWifiForming& line, std::int64_t now_ms);
  // The wait's error once the limit passed: the ceiling's text or the silence's.
  std::string expired_text(std::int64_t now_ms) const;

 private:
  std::string session_;
  std::int64_t ceiling_;
  std::int64_t deadline_;
};

}  // namespace pn::peer_wifi
