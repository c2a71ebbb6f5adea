#pragma once
// The session's guidance registry: built with the session, handed to its
// send and receive sides (`registry()`), and reached by the page's path
// commands through the verbs here, so all of them see the same negotiations
// and no other session does. Its stop forgets them.

#include <memory>
#include <optional>
#include <string_view>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/guidance/state.hpp"
#include "session/path_guidance/guidance_verbs.hpp"

namespace pn::path_guidance {

class PathGuidance final : public GuidanceVerbs {
 public:
  explicit PathGuidance(std::shared_ptr<Clock> clock)
      : clock_(std::move(clock)), registry_(std::make_shared<guidance::Registry>()) {}

  void start() {}
  // Every negotiation is forgotten and its sink released: the close runs it
  // once nothing that writes them runs.
  void async_stop() { registry_->forget_all(); }

  // The user's pick of a path (consent, once given, stays). InvalidArgument
  // without a negotiation or for a lane the pair cannot use.
  Status choose(std::string_view session_id, Lane lane, bool consent_internet) override;
  // Asks a held transfer to try again; InvalidArgument without a negotiation
  // or when the peer's session is gone.
  Status retry(std::string_view session_id) override;
  // The user declined: the waiters wake and a Decline step is shown.
  Status decline(std::string_view session_id) override;

  std::optional<guidance::NegotiationView> view(std::string_view session_id) const;
  Clock& clock() const { return *clock_; }
  // What the send and receive sides are handed.
  const std::shared_ptr<guidance::Registry>& registry() const { return registry_; }

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<guidance::Registry> registry_;
};

}  // namespace pn::path_guidance
