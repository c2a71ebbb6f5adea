#pragma once
// What a receive reports to the page, as the receive side calls it: the
// desktop's incoming-session listener implements it. Every argument is
// taken by value; nothing comes back to the core.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "transfer/offered_files.hpp"

namespace pn::sessions {

struct IncomingSessionInfo {
  std::string session_id;        // 32 lowercase hex characters
  std::string sender_device_id;  // empty when not known
  std::string sender_name;       // empty when not known
};

// Progress of one file of a receive.
struct TransferProgress {
  std::string session_id;
  std::string file_id;
  std::uint64_t total_size = 0;
  std::uint64_t committed_offset = 0;  // plaintext bytes committed
  std::uint64_t bytes_per_sec = 0;
  std::uint64_t committed_sealed = 0;
  std::uint64_t committed_blocks = 0;
};

class IncomingSessionListener {
 public:
  virtual ~IncomingSessionListener() = default;
  virtual void on_incoming_session(IncomingSessionInfo session, std::vector<NearbyFileDesc> files,
                                   std::map<std::string, std::uint64_t> committed_offsets) = 0;
  virtual void on_incoming_progress(TransferProgress progress) = 0;
  virtual void on_incoming_file_completed(std::string session_id, std::string file_id, std::string saved_path) = 0;
  // One file failed; the session may go on.
  virtual void on_incoming_file_failed(std::string session_id, std::string file_id, std::string reason) = 0;
  virtual void on_incoming_session_failed(std::string session_id, PnError error) = 0;
};

}  // namespace pn::sessions
