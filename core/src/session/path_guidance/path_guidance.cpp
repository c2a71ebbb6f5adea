/*
 * Hands the page's answers, by session id, straight to the registry shared with the send and
 * receive sides, and keeps no state of its own about them.
 */
#include "session/path_guidance/path_guidance.hpp"

namespace pn::path_guidance {

Status PathGuidance::choose(std::string_view session_id, Lane lane, bool consent_internet) {
  return registry_->choose_path(session_id, lane, consent_internet);
}

Status PathGuidance::retry(std::string_view session_id) { return registry_->request_retry(session_id); }

Status PathGuidance::decline(std::string_view session_id) {
  // The registry answers only yes or no here, so the error is made on the spot; `choose` and
  // `retry` return the registry's own status.
  if (!registry_->decline_transfer(*clock_, session_id))
    return fail(ErrorKind::InvalidArgument, "no transfer {} is waiting on a path choice", session_id);
  return {};
}

std::optional<guidance::NegotiationView> PathGuidance::view(std::string_view session_id) const {
  return registry_->view(session_id);
}

}  // namespace pn::path_guidance
