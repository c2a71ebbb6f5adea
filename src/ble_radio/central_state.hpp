#pragma once
// The central role's state as the actor keeps it, and the sightings the
// radio remembers this session (shared with the advertisement handler).

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace pn::desktop::ble_radio {

constexpr std::size_t kRecentConnIds = 256;

struct StartWatcher {};
struct StopWatcher {};
struct Dial {
  std::string conn_id;
};
struct DialFailed {
  std::string conn_id;
};
using CentralEffect = std::variant<StartWatcher, StopWatcher, Dial, DialFailed>;

struct CentralState {
  bool radio_known = false;
  bool radio_off = true;
  bool scan_wanted = false;
  bool scan_running = false;
  std::optional<std::string> pending_dial;

  std::vector<CentralEffect> radio_power(bool off);
  // A dial or a central link ended; `warn` is called when the scan restarts.
  std::vector<CentralEffect> dial_settled();
};

// Recent conn ids (oldest first, at most 256) and the held dial target,
// which is never evicted.
class SightingMemory {
 public:
  void note_sighting(const std::string& conn_id);
  void hold_dial_target(const std::string& conn_id);
  void release_dial_target(const std::string& conn_id);
  void note_and_hold(const std::string& conn_id);
  void clear_recent();
  bool seen(const std::string& conn_id) const { return set_.contains(conn_id); }
  std::size_t size() const { return set_.size(); }
  const std::optional<std::string>& held() const { return held_; }

 private:
  std::deque<std::string> queue_;
  std::set<std::string> set_;
  std::optional<std::string> held_;
};

}  // namespace pn::desktop::ble_radio
