#pragma once
// The page's answers to a path negotiation: what the session hands the
// transfer commands instead of the guidance registry.

#include <string_view>

#include "domain/pn_error.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::path_guidance {

class GuidanceVerbs {
 public:
  virtual ~GuidanceVerbs() = default;
  // The user's pick of a path (consent, once given, stays). InvalidArgument
  // without a negotiation or for a lane the pair cannot use.
  virtual Status choose(std::string_view session_id, Lane lane, bool consent_internet) = 0;
  // Asks a held transfer to try again; InvalidArgument without a negotiation
  // or when the peer's session is gone.
  virtual Status retry(std::string_view session_id) = 0;
  // The user declined: the waiters wake and a Decline step is shown.
  virtual Status decline(std::string_view session_id) = 0;
};

}  // namespace pn::path_guidance
