#pragma once
// Failed sends to paired nearby devices, kept by peer until the peer is seen
// again, then retried on a thread of their own. Devices of this account and
// devices without a pairing record are never parked.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

inline constexpr std::size_t kParkedCap = 32;

// The files an earlier attempt of a send delivered: name and size.
using DeliveredFiles = std::vector<std::pair<std::string, std::uint64_t>>;

struct ParkedSend {
  std::vector<OutgoingFile> files;
  std::shared_ptr<TransferEventListener> sink;
  Id16 session_id{};
  std::int64_t parked_at = 0;  // wall clock, ms since 1970
  DeliveredFiles delivered;    // not offered again; the history lists them
  // A send that outwaited its path is parked, not failed: its page was told
  // it waits. The failure it holds back is told if it never runs again.
  std::optional<PnError> untold;
};

// Where a peer stands with this device, as parking asks it.
class PeerStanding {
 public:
  virtual ~PeerStanding() = default;
  virtual bool in_roster(const std::string& peer_device_id) = 0;
  // Another device of this account; a failed check answers false.
  virtual bool own_account_device(const std::string& peer_device_id) = 0;
  // A completed pairing record exists.
  virtual bool paired(const std::string& peer_device_id) = 0;
};

// What a retry runs with: the parked send and its peer.
struct ParkedRetryJob {
  std::string peer_device_id;
  ParkedSend send;
  // False for a send handed over to its retry at once: its page has heard of
  // no failure yet, so one that keeps the retry from running is told.
  bool failure_told = true;
  // The attempt a handed-over retry takes over from: the user's cancel of
  // it ends the retry as well.
  std::shared_ptr<SenderSession> previous;
};
using ParkedRetry = std::function<void(ParkedRetryJob)>;

// Told when a parked send runs again and when that run is over, so that the
// page's commands reach the resumed send by its session id meanwhile.
class ResumedSendWatch {
 public:
  virtual ~ResumedSendWatch() = default;
  virtual void started(const std::shared_ptr<SendSessionHandle>& handle, const std::vector<OutgoingFile>& files) = 0;
  virtual void ended(const std::shared_ptr<SendSessionHandle>& handle) = 0;
};

class ParkedSessions {
 public:
  // Replaces the peer's entry, or adds one, evicting the oldest at the cap.
  // A send it drops that holds back a failure tells it.
  void park(const std::string& peer_device_id, std::vector<OutgoingFile> files,
            std::shared_ptr<TransferEventListener> sink, Id16 session_id, std::int64_t now_ms,
            DeliveredFiles delivered = {}, std::optional<PnError> untold = std::nullopt);
  std::optional<ParkedSend> take(const std::string& peer_device_id);
  // Takes the entry parked under this session id, whoever its peer.
  std::optional<ParkedSend> take_session(const Id16& session_id);
  std::size_t size();
  bool holds(const std::string& peer_device_id);
  // Whether the send of this session id waits for its retry.
  bool holds_session(const Id16& session_id);
  // When the peer's send was parked (wall clock, ms), if one is.
  std::optional<std::int64_t> parked_at(const std::string& peer_device_id);

 private:
  Mutex<std::map<std::string, ParkedSend>> map_{"parked sessions lock"};
};

// Parks a failed send when the peer is paired, outside the roster and not a
// device of this account; drops it otherwise (telling the failure it held
// back). Whether it was parked.
bool park_failed_send(ParkedSessions& parked, PeerStanding& standing, const std::string& peer_device_id,
                      std::vector<OutgoingFile> files, std::shared_ptr<TransferEventListener> sink, Id16 session_id,
                      std::int64_t now_ms, DeliveredFiles delivered = {}, std::optional<PnError> untold = std::nullopt);

// The peer was seen again: takes its parked send and, while the peer is
// still paired and not in the roster, starts the retry on a new thread.
// Whether a retry was started.
bool resume_for_peer(ParkedSessions& parked, PeerStanding& standing, const std::string& peer_device_id,
                     ParkedRetry retry);

}  // namespace pn::sessions
