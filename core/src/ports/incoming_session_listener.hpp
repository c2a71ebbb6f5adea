#pragma once
// What the receiving path reports of a session it admitted on its own: the
// start (who sends, the files, the offsets already committed), progress, a
// file saved, the events it shares with the sending side, and failure.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn {

struct IncomingSessionInfo {
  std::string session_id;
  std::string sender_device_id;
  std::string sender_name;
};

// File id -> bytes already committed.
using CommittedOffsets = std::map<std::string, std::uint64_t>;

class IncomingSessionListener {
 public:
  virtual ~IncomingSessionListener() = default;
  virtual void on_session_started(IncomingSessionInfo info, std::vector<FileMeta> files,
                                  CommittedOffsets committed_offsets) = 0;
  virtual void on_progress(TransferProgress progress) = 0;
  virtual void on_file_saved(std::string session_id, std::string file_id, std::filesystem::path saved_path) = 0;
  // A free-form note of the receiving path; nobody shows it.
  virtual void on_note(std::string /*note*/) {}
  virtual void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) = 0;
  virtual void on_transfer_resumed(std::string session_id, std::uint64_t offset) = 0;
  virtual void on_guided_step(std::string session_id, GuidedStep step) = 0;
  virtual void on_session_failed(std::string session_id, PnError error) = 0;
  virtual void on_transfer_cancelled(std::string session_id, bool by_peer) = 0;
};

}  // namespace pn
