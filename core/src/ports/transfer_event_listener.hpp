#pragma once
// What a send session reports to the desktop while it runs: progress, a
// data path dropped or restored, bytes sent, a file completed, the session
// failed, blocked, resumed or cancelled, and the steps that may open a data
// path. The sessions services call it from any of their threads; every
// argument is handed over by value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/sm/tables.hpp"

namespace pn {

// One file of a session; senders may carry more than the listener reads.
struct TransferProgress {
  std::string session_id;
  std::string file_id;
  std::uint64_t total_size = 0;
  std::uint64_t committed_offset = 0;
  std::uint64_t bytes_per_sec = 0;
  std::uint64_t committed_sealed = 0;  // sealed bytes committed, length prefixes included
  std::uint64_t committed_blocks = 0;
};

// "lan-direct", "peer-wifi", "server-p2p" (sm::GuidedStepSpec::role_text).
using Lane = sm::GuidedPath;

enum class GuidedAction : std::uint8_t { Enable, Host, Join, SwitchTo, Retry, Decline, ConsentInternet, Confirm };
enum class GuidedMechanism : std::uint8_t { Auto, SystemPrompt, DeepLink, Unassisted };

struct PeerAnswer {
  enum class Kind : std::uint8_t { AcceptedOn, DeclinedPath, DeclinedTransfer };
  Kind kind = Kind::DeclinedPath;
  Lane lane = Lane::LanDirect;  // with AcceptedOn
};

// One step on a data path of a session, as the path guidance raises it.
struct GuidedStep {
  Lane lane = Lane::LanDirect;
  GuidedAction action = GuidedAction::Enable;
  GuidedMechanism mechanism = GuidedMechanism::Auto;
  std::optional<std::string> grant;
  std::optional<std::string> reason;
  std::optional<std::string> peer_name;
  std::optional<PeerAnswer> peer_answer;
  std::vector<Lane> alternatives;
};

class TransferEventListener {
 public:
  virtual ~TransferEventListener() = default;
  virtual void on_progress(TransferProgress progress) = 0;
  virtual void on_path_dropped(std::string session_id, std::string file_id) = 0;
  // A free-form note of the sending path; nobody shows it.
  virtual void on_note(std::string /*note*/) {}
  virtual void on_path_restored(std::string session_id, std::string file_id, std::uint64_t resumed_at_offset) = 0;
  virtual void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) = 0;
  virtual void on_file_completed(std::string session_id, std::string file_id) = 0;
  virtual void on_session_failed(std::string session_id, PnError error) = 0;
  // `by_peer`: the peer blocked it, else this device.
  virtual void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) = 0;
  virtual void on_transfer_resumed(std::string session_id, std::uint64_t offset) = 0;
  virtual void on_guided_step(std::string session_id, GuidedStep step) = 0;
  // A pair of free-form texts of the sending path; nobody shows them.
  virtual void on_note_pair(std::string /*first*/, std::string /*second*/) {}
  virtual void on_transfer_cancelled(std::string session_id, bool by_peer) = 0;
};

}  // namespace pn
