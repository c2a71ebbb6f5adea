#pragma once
// The retry of a parked nearby send once its peer is seen again: dial the
// peer's LAN control anchor, run the nearby send driver over it, start the
// session; any failed step parks the send again, silently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "services/sessions/sender/parked.hpp"

namespace pn::outbound {

// The files as the send offers them (hex texts).
control::NearbyFileDesc wire_desc(const FileMeta& meta);
std::vector<control::NearbyFileDesc> wire_descs(const std::vector<sessions::OutgoingFile>& files);

class ResumeHost {
 public:
  virtual ~ResumeHost() = default;
  // The core is shutting down: the job is dropped.
  virtual bool shutting_down() = 0;
  virtual Result<ControlAnchor> dial_lan_anchor(const std::string& peer) = 0;
  virtual std::optional<NearbyPairing> pairing_of(const std::string& peer) = 0;
  virtual Result<SendHandlePtr> drive(NearbySendRequest request) = 0;
  virtual void on_peer_offline(const std::string& peer, AnchorClass cls, const PnError* error) = 0;
  // Runs the resumed session to its end; the handle is shared so that the
  // page's commands can reach the session meanwhile. A run that fails with
  // the send still open parks the files it left itself.
  virtual Status start_session(std::shared_ptr<sessions::SendSessionHandle> handle,
                               std::vector<sessions::OutgoingFile> files) = 0;
  // `untold`: the failure a send told it waits holds back.
  virtual void park(const std::string& peer, std::vector<sessions::OutgoingFile> files,
                    std::shared_ptr<TransferEventListener> sink, Id16 session_id, std::int64_t now_ms,
                    sessions::DeliveredFiles delivered, std::optional<PnError> untold) = 0;
  virtual std::int64_t wall_ms() = 0;
};

// `host` is empty once the core is gone: nothing happens then. The retry's
// result: its session's, or the failure that parked it again.
Status resume_parked_send(const std::shared_ptr<ResumeHost>& host, sessions::ParkedRetryJob job);

}  // namespace pn::outbound
