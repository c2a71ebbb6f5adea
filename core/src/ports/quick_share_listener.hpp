#pragma once
// What the pairing service reports of quick share: a window armed with its
// code or taken down, a rendezvous lane down, the handshake established,
// its words ready, its failure, a transfer done, the session ended.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

// What an armed window shows; quick_share_show answers the same record.
struct QuickShareCode {
  std::string payload;       // the QR text
  std::string numeric_code;  // what the other device can type
  std::uint64_t expires_at_ms = 0;
};

enum class QuickShareDisarmReason : std::uint8_t { Cancelled, Expired, Consumed, RadioLost };
enum class QuickShareFailReason : std::uint8_t {
  SasMismatch,
  LockedOut,
  Declined,
  TimedOut,
  HandshakeFailed,
  LinkLost,
  Unknown,
};
enum class QuickShareEndReason : std::uint8_t { Idle, LocalEnd, PeerEnd };

class QuickShareListener {
 public:
  virtual ~QuickShareListener() = default;
  virtual void on_armed(QuickShareCode code) = 0;
  virtual void on_disarmed(QuickShareDisarmReason reason) = 0;
  // `ble`: the Bluetooth LE lane, else the local-network lane.
  virtual void on_lane_down(bool ble) = 0;
  virtual void on_established(std::string peer_device_id) = 0;
  // The words of the window's ceremony `window_id` (its pairing id: a
  // cancel of that id dismisses them).
  virtual void on_sas_ready(std::string window_id, std::vector<std::string> sas) = 0;
  virtual void on_failed(std::string window_id, QuickShareFailReason reason, PnError error) = 0;
  virtual void on_done(std::string peer_device_id, std::uint32_t file_count) = 0;
  virtual void on_session_ended(std::string peer_device_id, std::string peer_name, QuickShareEndReason reason) = 0;
};

}  // namespace pn
