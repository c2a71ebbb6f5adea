#pragma once
// The desktop's side of a parked send that runs again: while the retry runs,
// its session sits in CoreState's send table under its own session id, so
// pause_transfer, resume_transfer, cancel_transfer and get_committed_offset
// reach it as they reach a send the page started.

#include <memory>

#include "services/sessions/sender/parked.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop {

class CoreState;

class DesktopResumedSends final : public sessions::ResumedSendWatch {
 public:
  explicit DesktopResumedSends(std::weak_ptr<CoreState> state) : state_(std::move(state)) {}
  void started(const std::shared_ptr<sessions::SendSessionHandle>& handle,
               const std::vector<sessions::OutgoingFile>& files) override;
  // Removes the entry only while it still holds this run's handle: a newer
  // retry of the same id may have taken its place.
  void ended(const std::shared_ptr<sessions::SendSessionHandle>& handle) override;

 private:
  std::weak_ptr<CoreState> state_;
};

// Makes the core tell this state of every resumed send.
void watch_resumed_sends(CoreState& state, CoreSession& core);

}  // namespace pn::desktop
