#pragma once
// The session's hold on the guidance registry (`CoreSession::guidance`). The
// registry itself is the one process-wide map of guidance/state.hpp: the
// send and receive sides reach it through those operations, the page's path
// commands through this handle, and all of them see the same negotiations.

#include <memory>
#include <optional>
#include <string_view>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::core_session {

class PathGuidance {
 public:
  explicit PathGuidance(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // The user's pick of a path (consent, once given, stays). InvalidArgument
  // without a negotiation or for a lane the pair cannot use.
  Status choose(std::string_view session_id, Lane lane, bool consent_internet);
  // Asks a held transfer to try again; InvalidArgument without a negotiation
  // or when the peer's session is gone.
  Status retry(std::string_view session_id);
  // The user declined: the waiters wake and a Decline step is shown.
  Status decline(std::string_view session_id);

  std::optional<guidance::NegotiationView> view(std::string_view session_id) const;
  Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace pn::core_session
