#pragma once
// The process-wide peer Wi-Fi registry: the platform's peer Wi-Fi port, the
// core's sink for its link reports, the attempts' generation counter and the
// last lane report. Refreshing the lanes feeds them into the radio
// availability table.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>

#include "domain/diag/renderings.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/peer_wifi/port.hpp"
#include "ports/peer_wifi_consent_listener.hpp"
#include "ports/peer_wifi_link_listener.hpp"

namespace pn::platform::peer_wifi {

// Registers (or, with nullptr, removes) the process's port; a registered
// sink is handed to it.
void set_adapter(std::shared_ptr<PeerWifiPort> port);
std::shared_ptr<PeerWifiPort> adapter();

// The core's sink for link reports, handed to the registered port now and
// to every port registered later.
void set_link_sink(std::shared_ptr<PeerWifiSink> sink);

// The next attempt's generation: 1, 2, ... for the life of the process.
std::uint64_t next_generation();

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
  explicit PendingConsent(std::string peer = {}, std::uint64_t number = 0) : peer_(std::move(peer)), number_(number) {}
  // The answer, once given.
  std::optional<bool> answer() const;
  void set(bool accept);
  // Called once the answer is there (at once when it already is); replaces
  // the one set before. Called with no lock held.
  void on_answer(std::function<void()> wake);
  const std::string& peer() const { return peer_; }
  std::uint64_t number() const { return number_; }

 private:
  struct State {
    std::optional<bool> answer;
    std::function<void()> wake;
  };
  std::string peer_;
  std::uint64_t number_;
  mutable Mutex<State> state_{"peer wifi consent answer lock"};
};

// Registers a consent for the session id and peer, replacing an earlier one
// for the same peer; nothing while another peer's consent for the same
// session is pending (that request stays unanswered).
std::shared_ptr<PendingConsent> add_pending_consent(const std::string& session_id, const std::string& peer = {});
// Removes the session's consent when it is still this one.
void drop_pending_consent(const std::string& session_id, const PendingConsent& consent);
// Takes the pending consent out and hands it the answer: true when its
// waiter still waited, false when it had stopped or none was pending.
bool answer_consent(const std::string& session_id, bool accept);

}  // namespace pn::platform::peer_wifi
