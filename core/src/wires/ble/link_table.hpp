#pragma once
// The BLE link table ("ble_link"): one row per peer key, with the state the
// page sees as onPeerLinkState, and the role state around it that decides
// admission (one link per peer, the central cap, one or four links in all)
// and when the radio's scanning and advertising pause and resume. Every
// operation runs with "ble_role lock" held by the caller.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::wires::ble {

enum class BleLinkState : std::uint8_t { Dialing = 0, Up = 1, UpAuth = 2, Unproven = 3, Abandoned = 4 };

// "Dialing", "Up", ... as the transition line prints them.
std::string_view link_state_name(BleLinkState s);
// The phase the page sees: "down" (no row), "dialing", "up", "up-auth", "abandoned".
std::string_view link_phase_text(std::optional<BleLinkState> s);
bool is_live(BleLinkState s);

enum class RadioAction : std::uint8_t { StopScan = 0, StartScan = 1, StopAdvertising = 2, StartAdvertising = 3 };
using RadioActions = std::vector<RadioAction>;

struct BleLinkRow {
  std::optional<std::int64_t> dial_hold;
  std::optional<std::string> conn;
  std::uint64_t generation = 0;
  bool inbound = false;
  std::int64_t entered_ms = 0;
  BleLinkState state = BleLinkState::Dialing;
  std::string cause;  // of the last transition
};

struct RowFields {
  std::optional<std::int64_t> dial_hold;
  std::optional<std::string> conn;
  std::uint64_t generation = 0;
  bool inbound = false;
};

// The next dial token; the first is 1.
std::uint64_t next_dial_generation();

class BleLinkTable {
 public:
  explicit BleLinkTable(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::int64_t now_ms() const { return clock_->monotonic_ms(); }
  void transition(const std::string& key, BleLinkState state, RowFields fields, std::string_view cause);
  void end(const std::string& key, std::string_view cause);
  // A row that keeps a dial hold becomes Abandoned ("link-end-holds-dial").
  void link_end(const std::string& key, std::string_view cause);

  const BleLinkRow* row(const std::string& key) const;
  std::optional<BleLinkState> state_of(const std::string& key) const;
  bool inbound_live(const std::string& key) const;
  bool holds_dial(const std::string& key) const;
  // Whether it held; an Abandoned row then ends ("hold-released").
  bool release_hold(const std::string& key);
  std::size_t count_central() const;
  std::size_t count_live() const;
  bool is_busy() const;
  std::vector<std::string> inbound_conns() const;
  Status admit_inbound(const std::string& key, const std::string& conn, std::size_t cap);
  void bind_up(const std::string& key, const std::string& conn, std::string_view cause);
  void sweep_reused_conn(const std::string& key, const std::string& conn);
  // UpAuth becomes Unproven with the cause; true when the row was demoted.
  bool demote(const std::string& key, std::string_view cause);
  const std::map<std::string, BleLinkRow>& rows() const { return rows_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::map<std::string, BleLinkRow> rows_;
};

struct BleRoleState {
  BleRoleState(std::shared_ptr<Clock> clock, std::uint64_t max_central, bool advertise_when_idle,
               std::uint8_t caps_byte, bool multi_link)
      : links(std::move(clock)), max_central(max_central), advertise_when_idle(advertise_when_idle),
        caps_byte(caps_byte), multi_link(multi_link), advertising(advertise_when_idle) {}

  BleLinkTable links;
  std::uint64_t max_central;
  bool advertise_when_idle;
  std::uint8_t caps_byte;  // kept for the capability re-report, read by nothing here
  bool multi_link;
  // Kept for the quick rendezvous.
  bool rendezvous_armed = false;
  bool rendezvous_advertising = false;
  std::uint8_t rendezvous_role = 0;
  bool scanning = true;
  bool advertising;
  // Which start of the plane made this state (BleControlService's count).
  std::uint64_t serial = 0;
  // Radio steps decided under the lock that holds this state, in the order
  // they were decided, for the thread whose turn it is to make them once it
  // has let go of the lock; none has the turn when `radio_turn` is false.
  std::deque<std::function<void()>> radio_steps;
  bool radio_turn = false;

  std::size_t link_cap() const { return multi_link ? 4 : 1; }
  // Stop scanning on success; the refusals of the per-peer rule and the caps.
  Result<RadioActions> admit_dial(const std::string& key);
  RadioActions idle_radio_actions(bool busy);
  RadioActions resume_scan_actions(bool busy);
  // True when a new link would pass a cap.
  bool no_link_slot_left() const;
};

}  // namespace pn::wires::ble
