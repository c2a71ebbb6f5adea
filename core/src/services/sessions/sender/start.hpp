#pragma once
// start_session: runs a registered session's transfer on the core runtime,
// blocking the caller, then does what follows every transfer: the peer
// Wi-Fi group the send used, the quick-share record, the history, the end
// of the path negotiation, and parking a failed send to a paired peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

inline constexpr std::uint64_t kMessageTextCap = 65'536;

struct SendHistoryRecord {
  std::string session_id;
  std::optional<std::string> peer_device_id;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> peer_display_name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size in manifest order
  // Delivered by earlier attempts of the session (whole), before `files`.
  std::vector<std::pair<std::string, std::uint64_t>> delivered;
  std::uint64_t file_index = 0;
  std::uint64_t file_offset = 0;
  std::int64_t started_at_s = 0;
  std::uint8_t lane_mark = kNoLane;  // 255 none, 1 over the relay, 0 otherwise
  std::optional<std::string> message_text;
  std::uint8_t decision_mark = 2;
  SendOutcome outcome = SendOutcome::Open;
  Status result;
};

// The transfer history, the quick-share session and the quick groups as
// the end of a send reaches them.
class SendBookkeeping {
 public:
  virtual ~SendBookkeeping() = default;
  virtual void record_history(SendHistoryRecord record) = 0;
  // With a peer: success reports the completed files, failure refreshes the
  // record's last activity.
  virtual void quick_share_result(const std::string& peer_device_id, bool succeeded, std::size_t files) = 0;
  // The peer Wi-Fi group the send held: kept for the peer's quick-share
  // session when it has a record, released otherwise.
  virtual void keep_wifi_group(const std::optional<std::string>& peer_device_id, std::shared_ptr<BridgeHold> group) = 0;
};

struct StartSessionDeps {
  std::shared_ptr<SendBookkeeping> books;  // may be empty
  std::shared_ptr<PeerStanding> standing;  // may be empty: nothing is parked
  std::shared_ptr<ParkedSessions> parked;  // may be empty
  // Runs the retry of a send handed over to a new control session, on the
  // caller's thread, to its end; may be empty: the send is parked instead.
  std::function<Status(ParkedRetryJob)> retry_now;
};

// The history's message text: the first flagged message file of at most
// 64 KiB whose bytes read and are UTF-8.
std::optional<std::string> message_text_of(const std::vector<OutgoingFile>& manifest);

// A send whose blocked wait found its peer's anchor open again with its own
// control wire gone is retried at once, its result the retry's.
Status start_session(const SendSessionHandle& handle, std::vector<OutgoingFile> manifest,
                     std::optional<std::string> peer_account_id, std::optional<std::string> peer_display_name,
                     const StartSessionDeps& deps);

}  // namespace pn::sessions
