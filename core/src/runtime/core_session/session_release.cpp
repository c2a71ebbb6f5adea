// The session's last release and its close (session_release.hpp).
#include "runtime/core_session/session_release.hpp"

#include "domain/panic.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn {

namespace core_session {

void SessionRelease::operator()(CoreSession* session) const {
  if (async_runtime::detail::in_runtime_context()) {
    auto thread = spawn_os_thread("pn-session-end", [session, gone = gone] {
      delete session;
      gone->set();
    });
    if (!thread) panic("failed to spawn thread");
    thread->detach();
    return;
  }
  delete session;
  gone->set();
}

std::shared_ptr<CoreSession> share_session(std::unique_ptr<CoreSession> session) {
  return std::shared_ptr<CoreSession>(session.release(), SessionRelease{});
}

}  // namespace core_session

Status CoreSession::close(std::shared_ptr<CoreSession> session, std::chrono::milliseconds limit) {
  if (!session) return {};
  if (async_runtime::detail::in_runtime_context())
    panic("CoreSession::close waits for the session's runtime to end; it is for plain threads");
  const auto* release = std::get_deleter<core_session::SessionRelease>(session);
  if (!release) panic("CoreSession::close: a session the open did not hand out");
  const std::shared_ptr<OneShot> gone = release->gone;
  // The services stop here, on the owner's thread: a task that holds the
  // session while it waits ends with its service and lets go of it.
  (void)session->services_.stop_all();
  session.reset();
  if (!gone->wait_for(limit))
    return fail(ErrorKind::Internal, "the closed session is still held {} ms after its close", limit.count());
  return {};
}

}  // namespace pn
