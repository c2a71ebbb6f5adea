#pragma once
// The process-wide peer Wi-Fi registry: the platform's peer Wi-Fi adapter
// (none on Linux, where no radio is reachable) and the last lane report.
// Refreshing the lanes feeds them into the radio availability table.

#include <map>
#include <memory>
#include <string>
#include <optional>

#include "domain/diag/renderings.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/peer_wifi/group.hpp"
#include "ports/peer_wifi_consent_listener.hpp"
#include "ports/peer_wifi_link_listener.hpp"

namespace pn::platform::peer_wifi {

class PeerWifiAdapter {
 public:
  virtual ~PeerWifiAdapter() = default;
  // The capability record; nothing when the adapter cannot tell.
  virtual std::optional<PeerWifiCaps> status() = 0;
  virtual PeerWifiLanes lanes() = 0;
  // What platforms with AWDL hand to the path exchange; nothing elsewhere.
  virtual std::optional<std::string> adoption_token() { return std::nullopt; }
  // A platform record the path exchange passes along unread; nothing elsewhere.
  virtual std::optional<std::string> caps_extra() { return std::nullopt; }
  // Hosts a group for a formation attempt; its credentials for the joiner.
  virtual Result<GroupCredentials> host_group(std::uint64_t /*attempt*/) {
    return fail(ErrorKind::Transport, "peer wifi: this adapter cannot host a group");
  }
  // Starts joining the group of `creds`; its addresses come later as an Up event.
  virtual Status join_group(const GroupCredentials& /*creds*/, std::uint64_t /*attempt*/) {
    return fail(ErrorKind::Transport, "peer wifi: this adapter cannot join a group");
  }
  virtual Status release_group() { return {}; }
  virtual void set_sink(std::shared_ptr<PeerWifiEventSink> /*sink*/) {}
};

// Registers (or, with nullptr, removes) the process's adapter.
void set_adapter(std::shared_ptr<PeerWifiAdapter> adapter);
std::shared_ptr<PeerWifiAdapter> adapter();

// The registered adapter's capabilities; every flag false without one.
PeerWifiCaps adapter_status();

// The adapter's lanes (all Unavailable without one), written into the
// radio availability table ("wifi-ap", "wifi-sta", "awdl"); an adapter's
// report is kept as the registry's lane record.
PeerWifiLanes refresh_lane_availability();

// The lane record of the last refresh, if any.
std::optional<PeerWifiLanes> lane_record();

// The registered adapter's capability extra; nothing without an adapter.
std::optional<std::string> adapter_caps();

// A state the "wifi-sta" row takes in place of the adapter's join lane at
// each refresh (the lane report itself is left as the adapter gave it);
// nothing clears it.
void set_wifi_sta_override(std::optional<LaneState> state);

// The listeners the peer Wi-Fi service reports its link, its capabilities
// and consent requests to; each install replaces the one held before.
void set_link_listener(std::shared_ptr<PeerWifiLinkListener> listener);
std::shared_ptr<PeerWifiLinkListener> link_listener();
void set_consent_listener(std::shared_ptr<PeerWifiConsentListener> listener);
std::shared_ptr<PeerWifiConsentListener> consent_listener();

// A consent the core waits on: the page's answer lands here once. The
// waiting side holds it; dropping it is giving up the wait.
class PendingConsent {
 public:
  // The answer, once given.
  std::optional<bool> answer() const;
  void set(bool accept);

 private:
  mutable Mutex<std::optional<bool>> answer_{"peer wifi consent answer lock"};
};

// Registers a consent for the session id, replacing an earlier one.
std::shared_ptr<PendingConsent> add_pending_consent(const std::string& session_id);
// Takes the pending consent out and hands it the answer: true when its
// waiter still waited, false when it had stopped or none was pending.
bool answer_consent(const std::string& session_id, bool accept);

}  // namespace pn::platform::peer_wifi
