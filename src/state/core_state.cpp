/*
 * Copies the session handle under its lock, so a caller's copy outlives any later replacement.
 */
#include "state/core_state.hpp"

namespace pn::desktop {

std::expected<std::shared_ptr<CoreSession>, DesktopError> CoreState::core() {
  std::shared_ptr<CoreSession> s = *session.lock();
  if (!s) return std::unexpected(DesktopError::make(ErrorKind::Internal, std::string(kCoreNotInitialised)));
  return s;
}

}  // namespace pn::desktop
