#pragma once
// The deleter of the session's shared handle. Whoever lets go of the session
// last may be a task on one of its own runtime's threads (a sighting's
// forwarder, a verb's step); the services' stops would run there, unable to
// wait for their tasks or for that runtime. A release on a runtime thread
// therefore hands the destruction to a plain thread of its own. The owner
// that closes the session (CoreSession::close) waits on `gone`.

#include <memory>

#include "platform/thread/one_shot.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

struct SessionRelease {
  // Set once the session is destroyed.
  std::shared_ptr<OneShot> gone = std::make_shared<OneShot>();
  void operator()(CoreSession* session) const;
};

// The shared handle the open hands out.
std::shared_ptr<CoreSession> share_session(std::unique_ptr<CoreSession> session);

}  // namespace pn::core_session
