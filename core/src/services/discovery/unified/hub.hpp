#pragma once
// The session's unified part: the registry behind "unified devices lock" and
// the listener behind "unified listener lock". Sources change the registry
// under the first lock and deliver the notices after releasing it; the two
// locks are never held together and no listener runs under either.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"

namespace pn::unified {

// What the merge after pairing reads of the peer's pairing record.
struct PairedPeer {
  std::string name;
  std::string device_type;
  crypto::PublicKey32 device_key{};
};

// The session services discovery code reaches; held weakly by the tasks.
class UnifiedHost {
 public:
  virtual ~UnifiedHost() = default;
  // Whether the device's BLE connection is live; asked without any
  // registry lock held.
  virtual bool peer_has_raw_conn(const std::string& device_id) = 0;
};

inline constexpr std::int64_t kReaperPeriodMs = 5'000;
inline constexpr std::int64_t kWirePinKeeperPeriodMs = 30'000;

class UnifiedHub {
 public:
  explicit UnifiedHub(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  Mutex<UnifiedRegistry> registry{"unified devices lock"};
  Mutex<std::shared_ptr<UnifiedDeviceListener>> listener{"unified listener lock"};

  Clock& clock() const { return *clock_; }
  void set_listener(std::shared_ptr<UnifiedDeviceListener> l);
  // Hands the batch to the listener registered now; without one it is lost.
  void emit(UnifiedChanges batch);

  // Copies of every row; rows of retired devices read as strangers.
  std::vector<UnifiedDevice> snapshot(const std::set<std::string>& retired_ids);
  // The device ids of the rows that have one.
  std::vector<std::string> device_ids();

  // Relay presence of one of this account's own devices.
  void set_server_presence(const std::string& device_id, bool online, const std::optional<std::string>& name);
  // The signalling registration went away: every row whose server lane is
  // up has it down with `reason`, all in one batch.
  void drop_server_lanes(std::string_view reason);
  // A link attempt's outcome on the device's row; no sweep.
  void refresh_device_row(const std::string& device_id, UnifiedLinkState state, std::optional<std::string> reason);
  // Folds every row of a freshly paired device into one survivor; the caller
  // read the record and the roster check before (no lock held then).
  void merge_device_rows(const std::string& device_id, const PairedPeer& record, bool same_account);
  // The peer's row after an unpair: no longer paired, kept only while it is
  // still seen or vouched for otherwise.
  void unpair_row(const std::string& peer_id);

  // Sweeps every 5 s until the flag is set; reaped rows are logged.
  static boost::asio::awaitable<void> run_reaper(std::shared_ptr<UnifiedHub> hub,
                                                 std::shared_ptr<std::atomic<bool>> stop);
  // Every 30 s refreshes the wire pins of devices whose BLE connection is
  // still live; ends once the host is gone.
  static boost::asio::awaitable<void> run_wire_pin_keeper(std::weak_ptr<UnifiedHub> hub,
                                                          std::weak_ptr<UnifiedHost> host);

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace pn::unified
