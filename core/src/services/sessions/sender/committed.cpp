/*
 * Asks the receiver how far one file is committed and reads the control wire until that file's
 * progress comes or one deadline passes. The supervisor does this before it opens a rung, so the
 * answer is the place the new link resumes from.
 */
#include "services/sessions/sender/committed.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "services/sessions/sender/recv_deadline.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

boost::asio::awaitable<Result<CommittedOffsets>> await_committed_offset(ControlTransportHandle control,
                                                                        std::shared_ptr<SenderSession> session,
                                                                        std::string file_id) {
  ControlMessage query(control::ProgressQuery{session->session_id_text(), file_id});
  if (auto sent = co_await control->send(query); !sent) co_return fail(sent.error());
  // One limit for the whole loop: a query sent at 5,000 ms ends at 15,000 ms, however many other
  // messages arrive meanwhile.
  const std::int64_t deadline = session->clock().monotonic_ms() + kCommittedQueryLimitMs;
  for (;;) {
    auto got = co_await recv_until(session->clock(), control, deadline);
    if (!got) co_return fail(got.error());
    if (!*got) co_return fail(session_failure_text("timeout waiting committed offset"));
    // Runs before the progress is looked at, so a message the session refuses ends the wait.
    if (auto ok = session->apply_peer_message(**got); !ok) co_return fail(ok.error());
    const auto* p = (*got)->get_if<control::Progress>();
    if (p && p->file_id == file_id) {
      const CommittedOffsets at{p->committed_offset, p->committed_sealed_offset, p->committed_block_index};
      session->note_committed(file_id, at);
      co_return at;
    }
  }
}

}  // namespace pn::sessions
