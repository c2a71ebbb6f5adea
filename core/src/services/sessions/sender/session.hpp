#pragma once
// One outbound transfer of a list of files to one peer over an established
// control session: the shared record the handshakes, the transfer loop, the
// pause and resume commands and the explicit end all read and write under
// "sender session lock", its state rules, and the send-session registry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "services/sessions/sender/committed.hpp"

namespace pn {
class SafeRuntime;
}

namespace pn::sessions {

class DataSupervisor;
class RungFactory;
class SendGuidance;
class PathEnvironment;

// The pairing service's device-list hook as the unconfirmed-delivery budget
// asks it: whether the peer is still a known device; nothing once the hook
// is gone.
using DeviceHook = std::function<std::optional<bool>(const std::string& peer_device_id)>;

// One entry of a send manifest: the file's description and its local path.
struct OutgoingFile {
  FileMeta desc;
  bool is_message = false;  // a text message sent as a file
  std::filesystem::path path;
};

enum class SendState : std::uint8_t { Running = 1, Paused = 2, Blocked = 3, Completed = 4, Failed = 5, Ended = 6 };
enum class SendOutcome : std::uint8_t { EndedHere = 0, EndedByPeer = 1, Open = 2 };

inline constexpr std::uint8_t kNoLane = 255;

// The session's row in the peer-transfer state table: marked set while the
// session runs, pause or blocked included, and ended once it is over.
class PhaseRow {
 public:
  virtual ~PhaseRow() = default;
  virtual void set(const std::string& peer_device_id, const std::string& session_id) = 0;
  virtual void end(const std::string& peer_device_id, const std::string& session_id) = 0;
  virtual void clear(const std::string& peer_device_id, const std::string& session_id) = 0;
};

// Dials the peer's control anchor again for a send whose control wire is
// gone; true when it opened. The anchor is closed again: the retry that
// takes the send over opens a session of its own.
class AnchorRedial {
 public:
  virtual ~AnchorRedial() = default;
  virtual boost::asio::awaitable<bool> anchor_opens(const std::string& peer_device_id) = 0;
};

struct SenderSessionInit {
  std::string peer_tls_fp;
  std::optional<std::string> peer_device_id;
  PeerAddr peer_addr;
  ControlTransportHandle control;
  std::shared_ptr<DataEndpoint> uploader;
  std::shared_ptr<RungFactory> rung_service;
  std::shared_ptr<TransferEventListener> sink;
  std::shared_ptr<PhaseRow> phase;  // may be empty
  Id16 session_id{};
  std::array<std::uint8_t, 32> eph_pub{};
  crypto::SecretKey32 session_key;
  std::shared_ptr<DataSupervisor> supervisor;  // may be empty: the loop attaches one per file
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;  // runs the block preparation off the control task
  std::shared_ptr<SendGuidance> guidance;      // LocalNegotiations when empty
  std::shared_ptr<PathEnvironment> environment;  // may be empty: every lane counts as available
  DeviceHook device_hook;                      // may be empty
  std::shared_ptr<AnchorRedial> redial;        // may be empty: a blocked send only waits
  std::shared_ptr<void> group_hold;             // a direct Wi-Fi group kept for the session's life
};

class SenderSession {
 public:
  struct Fields {
    std::string peer_tls_fp;
    std::vector<FileMeta> files;
    std::optional<std::string> peer_device_id;
    PeerAddr peer_addr;
    ControlTransportHandle control;
    std::shared_ptr<DataEndpoint> uploader;
    std::shared_ptr<RungFactory> rung_service;
    std::shared_ptr<TransferEventListener> sink;
    Id16 session_id{};
    std::array<std::uint8_t, 32> eph_pub{};
    crypto::SecretKey32 session_key;
    std::uint64_t file_index = 0;
    std::uint64_t file_offset = 0;
    std::shared_ptr<DataSupervisor> supervisor;
    std::uint32_t block_size = 0;
    bool blocked_mark = false;
    SendOutcome outcome = SendOutcome::Open;
    bool failure_told = false;  // a failure reaches the sink once
    // Ended for a retry over a new control session that goes on at once: the
    // failure is not the send's, and not reported.
    bool handed_over = false;
    bool parks = false;
    // What earlier attempts of this session delivered (name, size): the
    // session's history lists them beside this attempt's files.
    std::vector<std::pair<std::string, std::uint64_t>> delivered;
    std::uint8_t data_lane = kNoLane;
    SendState state = SendState::Running;
  };

  explicit SenderSession(SenderSessionInit init);

  Mutex<Fields>& fields() { return fields_; }
  const std::string& session_id_text() const { return id_text_; }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_handle() const { return clock_; }
  const std::shared_ptr<SafeRuntime>& runtime() const { return runtime_; }
  SendGuidance& guidance() const { return *guidance_; }
  PathEnvironment* environment() const { return environment_.get(); }
  const DeviceHook& device_hook() const { return device_hook_; }
  AnchorRedial* redial() const { return redial_.get(); }
  bool handed_over() { return fields_.lock()->handed_over; }
  void hand_over() { fields_.lock()->handed_over = true; }
  // A send that is parked when it fails: one that outwaited its path waits
  // on for its peer, so that failure is not reported (the start tells the
  // page it waits) unless the start lets it go.
  void parks_when_it_fails() { fields_.lock()->parks = true; }
  bool holds_back(const PnError& error);
  void release_failure(const PnError& error);

  SendState state();
  bool is_paused() { return state() == SendState::Paused; }
  // The state rule: Ended never changes again; Paused gives way only to
  // Completed, Failed or Ended. False when the change was refused.
  bool set_state(SendState next);
  // Transport "send session cancelled" once the session is Ended.
  Status check_not_cancelled();
  // The pause and resume commands: Running <-> Paused; false otherwise.
  bool pause();
  bool resume();
  // Fires after every change of `state`, so a wait on it (the pause) ends
  // as the change comes rather than on its next look.
  async_runtime::Notify& state_changes() { return state_changes_; }
  void set_data_lane(std::uint8_t lane);
  // The receiver's last answer for a file of this session; what the
  // committed-offset command gives while the transfer holds the wire.
  void note_committed(const std::string& file_id, const CommittedOffsets& at);
  std::optional<CommittedOffsets> last_committed(const std::string& file_id);

  // Reports a failure to the sink while the session is still open, once (a
  // held-back one only once released).
  void report_failure(const PnError& error);
  // Every control message the transfer loop receives passes here first: the
  // peer's cancel for this session ends it.
  Status apply_peer_message(const ControlMessage& message);

  // Ends the session from this device (0 = the user, 1 = the quick-share
  // session ended) and tells the peer; the cancel's send result. A session
  // already ended returns success at once.
  boost::asio::awaitable<Status> end(std::uint8_t reason);

 private:
  // With the lock held: the state-table consequence of a state change.
  void apply_row(const Fields& f, SendState next);

  Mutex<Fields> fields_{"sender session lock"};
  async_runtime::Notify state_changes_;
  Mutex<std::map<std::string, CommittedOffsets>> committed_{"sender committed lock"};
  std::shared_ptr<PhaseRow> phase_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SafeRuntime> runtime_;
  std::shared_ptr<SendGuidance> guidance_;
  std::shared_ptr<PathEnvironment> environment_;
  DeviceHook device_hook_;
  std::shared_ptr<AnchorRedial> redial_;
  std::shared_ptr<void> group_hold_;
  std::string id_text_;
};

PnError session_failure_text(std::string text);
inline constexpr std::string_view kSendCancelled = "send session cancelled";
// What a send that outwaited every path fails with, then ": " and the reason.
inline constexpr std::string_view kWaitedTooLong = "the transfer waited too long for a connection";

// ---- the registry ----

class SendSessionRegistry;

// What registration returns; dropping it unregisters the session.
class SendSessionHandle {
 public:
  SendSessionHandle(std::string id, std::shared_ptr<SenderSession> session, std::weak_ptr<SendSessionRegistry> registry,
                    std::optional<std::string> peer, std::shared_ptr<PhaseRow> phase);
  ~SendSessionHandle();
  SendSessionHandle(const SendSessionHandle&) = delete;
  SendSessionHandle& operator=(const SendSessionHandle&) = delete;

  const std::string& session_id() const { return id_; }
  const std::shared_ptr<SenderSession>& session() const { return session_; }

 private:
  std::string id_;
  std::shared_ptr<SenderSession> session_;
  std::weak_ptr<SendSessionRegistry> registry_;
  std::optional<std::string> peer_;
  std::shared_ptr<PhaseRow> phase_;
};

class SendSessionRegistry : public std::enable_shared_from_this<SendSessionRegistry> {
 public:
  // Marks the session's row, then holds it under its id (replacing one
  // registered under the same id).
  std::unique_ptr<SendSessionHandle> register_session(std::shared_ptr<SenderSession> session,
                                                      std::shared_ptr<PhaseRow> phase = {});
  std::shared_ptr<SenderSession> find(const std::string& session_id);
  std::size_t size();
  // Ends every registered session with one of these peers (reason 1); a
  // failed cancel is logged and the next session is ended all the same.
  boost::asio::awaitable<void> end_quick_share(std::vector<std::string> peer_device_ids);

 private:
  friend class SendSessionHandle;
  void remove(const std::string& session_id, const SenderSession* session);
  Mutex<std::map<std::string, std::shared_ptr<SenderSession>>> sessions_{"send_sessions lock"};
};

}  // namespace pn::sessions
