#pragma once
// The signalling client, the presence heartbeat and the TURN credential as
// the session's verbs and the other services reach them: the signal service
// is all three.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "transports/webrtc/ice_config.hpp"

namespace pn {

class SignalClient {
 public:
  virtual ~SignalClient() = default;
  // Set while the client holds a registered connection to the server.
  virtual bool registered() const = 0;
};

class Presence {
 public:
  virtual ~Presence() = default;
  // Blocks until a client registered or failed: never on a runtime thread.
  virtual Status ensure_signal_client() = 0;
  virtual Status start_heartbeat() = 0;
  virtual void stop_heartbeat() = 0;
  virtual void stop_signal_client() = 0;
  virtual void kick_signal_on_foreground() = 0;
  // A relay listener for each roster device that has none yet (the roster
  // grew, or the device joined an account); nothing while no client runs.
  virtual void serve_roster_devices() = 0;
};

// The friend-send batches the heartbeat's receipts are applied to, as the
// mailbox's friend sender writes them.
class FriendSendBatches {
 public:
  virtual ~FriendSendBatches() = default;
  // A batch of the friend send: its item ids and how many it expects.
  virtual void add_batch(const std::string& batch_id, const std::vector<std::string>& item_ids,
                         std::uint32_t expected) = 0;
  // A batch whose send failed, with every item that points to it.
  virtual void remove_batch(const std::string& batch_id) = 0;
};

class TurnCredentials {
 public:
  virtual ~TurnCredentials() = default;
  // A copy of the TURN credential fetched while the signalling client runs;
  // nothing before the first answer or once the client stopped.
  virtual std::optional<transports::webrtc::CachedTurn> turn_credential() = 0;
};

}  // namespace pn
