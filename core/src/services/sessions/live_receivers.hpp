#pragma once
// The live nearby receivers, held weakly: what ending a quick-share session
// stops on the receiving side, what the foreground probe checks, what an
// account rotation tells and what the diagnostics count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/listener_health.hpp"
#include "services/sessions/rotation_notice.hpp"

namespace pn::sessions {

// What these services need of a running receiver.
class LiveReceiver {
 public:
  virtual ~LiveReceiver() = default;
  // The control listener's health, when it offers one.
  virtual std::shared_ptr<ListenerHealth> control_health() = 0;
  // The data listener's peer-facing address, when it has one.
  virtual std::optional<PeerAddr> data_local_addr() = 0;
  virtual void request_data_rebind() = 0;
  // Raises the stop flag of every incoming session from one of these peers.
  virtual void stop_sessions_of(const std::vector<std::string>& peer_device_ids) = 0;
  struct SessionCounts {
    std::string session_id;
    std::uint64_t completed_files = 0;
    std::uint64_t failed_files = 0;
  };
  // One entry per incoming session.
  virtual std::vector<SessionCounts> session_counts() = 0;
  // Replaces the rotation notice the receiver holds (one at a time).
  virtual void replace_rotation_notice(const ReceiverRotationNotice& notice) = 0;
};

class ReceiverList {
 public:
  void register_receiver(const std::shared_ptr<LiveReceiver>& receiver);
  // The receivers that still live, dead entries dropped (order kept).
  std::vector<std::shared_ptr<LiveReceiver>> live_receivers();

 private:
  Mutex<std::vector<std::weak_ptr<LiveReceiver>>> list_{"receivers lock"};
};

// Stops the incoming sessions of these peers in every live receiver.
void end_live_receivers(const std::vector<std::string>& peer_device_ids, ReceiverList& receivers);

}  // namespace pn::sessions
