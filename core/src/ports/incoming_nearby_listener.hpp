/*
 * Passes an implementer a session awaiting consent, with its files, through one of two calls. Both
 * take their arguments by value, so the implementer owns what it receives. Only the nearby call
 * carries committed offsets; a quick-share report has no resume point.
 */
#pragma once
// Nearby and quick-share sessions that wait for the user's consent.

#include <optional>
#include <string>
#include <vector>

#include "domain/record/stores.hpp"
#include "domain/routines/send_session_state.hpp"
#include "ports/incoming_session_listener.hpp"

namespace pn {

struct IncomingNearbySession {
  std::string session_id;
  std::string sender_device_id;
  std::string sender_name;
  std::string sender_device_type;
  std::string sender_tls_cert_fp;
  std::optional<std::string> friend_account_id;
  std::optional<std::string> friend_handle;
  // Stays Pending unless the code that builds the record sets another state.
  SendSessionState state = SendSessionState::Pending;  // the same eight states
};

class IncomingNearbyListener {
 public:
  virtual ~IncomingNearbyListener() = default;
  virtual void on_incoming_session(IncomingNearbySession session, std::vector<FileMeta> files,
                                   CommittedOffsets committed_offsets) = 0;
  virtual void on_quick_share_incoming(IncomingNearbySession session, std::vector<FileMeta> files) = 0;
};

}  // namespace pn
