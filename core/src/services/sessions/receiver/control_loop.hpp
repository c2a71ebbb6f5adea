#pragma once
// The receiver's half of a session's control conversation while the files
// flow on the data path: file verdicts to the sender, probe and progress
// answers, pause / blocked / resume reports with the stall limit, cancels
// from either side, a mid-session WebRTC offer, pair-state frames and the
// sender's path switches. One run per session, on the session's task; it is
// the only reader of the session's control wire while it runs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/receiver/data_path.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/session_types/receive_session_record.hpp"

namespace pn::sessions::control_loop {

inline constexpr std::chrono::milliseconds kPassLimit{50};
inline constexpr std::chrono::seconds kStallLimit{120};
inline constexpr std::string_view kStallPrefix = "the transfer waited too long for a connection: ";
inline constexpr std::string_view kSenderStopped = "the sender stopped before the transfer finished";

// Answers a mid-session webrtc-offer (the migration); its outcome is not examined.
class MigrationHandler {
 public:
  virtual ~MigrationHandler() = default;
  virtual boost::asio::awaitable<void> on_offer(control::WebrtcOffer offer, ControlTransportHandle transport) = 0;
};

// Takes a pair-state frame that arrived on a receive session's wire.
class PairStateHandler {
 public:
  virtual ~PairStateHandler() = default;
  virtual boost::asio::awaitable<void> handle(control::PairStateFrame frame, std::string session_id,
                                              std::string peer_device_id, bool on_receive_path,
                                              ControlTransportHandle transport) = 0;
};

// The path negotiation of the session as the guidance registry keeps it.
class ReceiveGuidance {
 public:
  virtual ~ReceiveGuidance() = default;
  // The peer's announced switch: tracked, applied unless stale, and its step
  // raised through `listener`.
  virtual void inbound_switch(const std::string& session_id, const control::PathSwitch& sw,
                              std::shared_ptr<IncomingSessionListener> listener) = 0;
  virtual void end_negotiation(const std::string& session_id, bool quiet) = 0;
};

struct ReceiveControlContext {
  ControlTransportHandle transport;
  std::shared_ptr<ReceiveDataPath> sink;
  std::shared_ptr<ReceiveSessionRecord> session;
  crypto::SecretKey32 session_key;
  std::optional<std::string> peer_device_id;
  std::shared_ptr<MigrationHandler> migration;
  std::shared_ptr<PairStateHandler> pair_state;
  std::shared_ptr<ReceiveHistory> history;
  std::shared_ptr<ReceiveGuidance> guidance;
  // Ends the quick share a peer's "end-quick-share" cancel names.
  std::function<void()> end_quick_share;
  // Called once, when the receive has settled and its verdicts are out,
  // while the wire may still be read for a long time after.
  std::function<void()> on_settled;
  std::shared_ptr<Clock> clock;
};

// True: settled, or its end was reported already; false: the wire closed
// before the receive settled.
boost::asio::awaitable<Result<bool>> run_receive_control(ReceiveControlContext ctx);

// Sends the queued verdicts; a failed send puts back what was not sent.
boost::asio::awaitable<Status> flush_verifications(ControlTransportHandle transport, ReceiveSessionRecord& session);

control::ProbeAck build_probe_ack(const crypto::SecretKey32& session_key, std::string_view session_id,
                                  std::string_view nonce, std::string_view proof);

// "nobody settled which path to take within 120s" to the listener.
void report_path_decision_timeout(IncomingSessionListener& listener, const std::string& session_id);

// The texts of the blocked-reason table.
std::string map_blocked_reason(std::string_view reason);

}  // namespace pn::sessions::control_loop
