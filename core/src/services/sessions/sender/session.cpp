/*
 * Keeps the shared record of one outbound send and the registry that finds it by id. State changes
 * are made under the session lock together with the phase row, then waiters are woken and the
 * listener is called with the lock released. The outcome is kept beside the state: once it is no
 * longer Open, a further end, peer cancel or failure report tells the listener nothing more.
 * Registration returns a handle whose destruction takes the session out of the registry again.
 */
#include "services/sessions/sender/session.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/session_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/sender/guidance_port.hpp"

namespace pn::sessions {

namespace {

// Running, Paused and Blocked are the live states; reaching one of these three ends the phase row
// instead of setting it.
bool is_end_state(SendState s) {
  return s == SendState::Completed || s == SendState::Failed || s == SendState::Ended;
}
}  // namespace

PnError session_failure_text(std::string text) {
  return PnError::from_session_error(SessionError::of(SessionError::Kind::Transport, std::move(text)));
}

// An empty guidance is replaced by LocalNegotiations because guidance() dereferences the pointer
// unchecked. The clock has no such fallback, and clock() dereferences it too.
SenderSession::SenderSession(SenderSessionInit init)
    : phase_(std::move(init.phase)),
      clock_(std::move(init.clock)),
      runtime_(std::move(init.runtime)),
      guidance_(init.guidance ? std::move(init.guidance) : std::make_shared<LocalNegotiations>()),
      environment_(std::move(init.environment)),
      device_hook_(std::move(init.device_hook)),
      redial_(std::move(init.redial)),
      group_hold_(std::move(init.group_hold)),
      id_text_(encoding::to_hex(init.session_id)) {
  auto f = fields_.lock();
  f->peer_tls_fp = std::move(init.peer_tls_fp);
  f->peer_device_id = std::move(init.peer_device_id);
  f->peer_addr = init.peer_addr;
  f->control = std::move(init.control);
  f->uploader = std::move(init.uploader);
  f->rung_service = std::move(init.rung_service);
  f->sink = std::move(init.sink);
  f->session_id = init.session_id;
  f->eph_pub = init.eph_pub;
  f->session_key = std::move(init.session_key);
  f->supervisor = std::move(init.supervisor);
}

SendState SenderSession::state() { return fields_.lock()->state; }

void SenderSession::apply_row(const Fields& f, SendState next) {
  // Without a row or a known peer device there is nothing to mark. The row is called with the
  // session lock held, so a PhaseRow must not call back into methods that take it.
  if (!phase_ || !f.peer_device_id) return;
  if (is_end_state(next)) {
    phase_->end(*f.peer_device_id, id_text_);
  } else {
    phase_->set(*f.peer_device_id, id_text_);
  }
}

bool SenderSession::set_state(SendState next) {
  {
    auto f = fields_.lock();
    if (f->state == SendState::Ended) return false;
    // Paused to Blocked or Running is refused here, so only resume() sets a paused send running
    // again; Paused to Failed passes.
    if (f->state == SendState::Paused && !is_end_state(next) && next != SendState::Paused) return false;
    f->state = next;
    apply_row(*f, next);
  }
  state_changes_.notify_all();
  return true;
}

bool SenderSession::pause() {
  {
    auto f = fields_.lock();
    // A Blocked send cannot be paused, nor can one that is over.
    if (f->state != SendState::Running) return false;
    f->state = SendState::Paused;
    apply_row(*f, SendState::Paused);
  }
  state_changes_.notify_all();
  return true;
}

bool SenderSession::resume() {
  {
    auto f = fields_.lock();
    if (f->state != SendState::Paused) return false;
    f->state = SendState::Running;
    apply_row(*f, SendState::Running);
  }
  state_changes_.notify_all();
  return true;
}

Status SenderSession::check_not_cancelled() {
  // Only Ended counts as cancelled; a Completed or Failed session passes.
  if (state() == SendState::Ended)
    return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::SendCancelled)));
  return Status{};
}

void SenderSession::set_data_lane(std::uint8_t lane) { fields_.lock()->data_lane = lane; }

void SenderSession::note_committed(const std::string& file_id, const CommittedOffsets& at) {
  (*committed_.lock())[file_id] = at;
}

std::optional<CommittedOffsets> SenderSession::last_committed(const std::string& file_id) {
  auto seen = committed_.lock();
  auto it = seen->find(file_id);
  if (it == seen->end()) return std::nullopt;
  return it->second;
}

bool SenderSession::holds_back(const PnError& error) {
  if (!fields_.lock()->parks) return false;
  // Recognised by the start of the message text, so a failure meant to be held back has to begin
  // with kWaitedTooLong word for word.
  return error.message().starts_with(kWaitedTooLong);
}

void SenderSession::release_failure(const PnError& error) {
  // Cleared first, or holds_back would swallow the report again.
  fields_.lock()->parks = false;
  report_failure(error);
}

void SenderSession::report_failure(const PnError& error) {
  if (holds_back(error)) return;
  std::shared_ptr<TransferEventListener> sink;
  {
    auto f = fields_.lock();
    if (f->outcome != SendOutcome::Open || f->failure_told) return;
    // Set under the same lock as the check, so of two threads reporting at once only one reaches
    // the sink.
    f->failure_told = true;
    sink = f->sink;
  }
  // Reported after the lock is released: a listener may call back in.
  if (sink) async_runtime::run_blocking([&] { sink->on_session_failed(id_text_, error); });
}

Status SenderSession::apply_peer_message(const ControlMessage& message) {
  const auto* cancel = message.get_if<control::Cancel>();
  // Other kinds of message, and a cancel naming another session, return success and change
  // nothing.
  if (!cancel || cancel->session_id != id_text_) return Status{};
  std::shared_ptr<TransferEventListener> sink;
  {
    auto f = fields_.lock();
    if (f->outcome == SendOutcome::Open) {
      f->state = SendState::Ended;
      f->outcome = SendOutcome::EndedByPeer;
      apply_row(*f, SendState::Ended);
      sink = f->sink;
    }
  }
  state_changes_.notify_all();
  if (sink) async_runtime::run_blocking([&] { sink->on_transfer_cancelled(id_text_, true); });
  // Returned even when the session was already over, so the caller stops either way; in that case
  // sink stayed empty and the page is not told twice.
  return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::SendCancelled)));
}

boost::asio::awaitable<Status> SenderSession::end(std::uint8_t reason) {
  ControlTransportHandle control;
  std::shared_ptr<TransferEventListener> sink;
  {
    auto f = fields_.lock();
    // The first call to get here closes the outcome; a later one returns success and sends no
    // second cancel.
    if (f->outcome != SendOutcome::Open) co_return Status{};
    f->state = SendState::Ended;
    f->outcome = SendOutcome::EndedHere;
    apply_row(*f, SendState::Ended);
    // Copied out so that the lock is not held across the listener call or the awaited send.
    control = f->control;
    sink = f->sink;
  }
  state_changes_.notify_all();
  if (sink) async_runtime::run_blocking([&] { sink->on_transfer_cancelled(id_text_, false); });
  // The session is ended and the page told by now; this failure only says that the peer could not
  // be.
  if (!control) co_return fail(ErrorKind::Transport, "no control wire");
  ControlMessage cancel(control::Cancel{id_text_, std::string(reason == 0 ? "user" : "end-quick-share")});
  co_return co_await control->send(cancel);
}

// ---- registry ----

SendSessionHandle::SendSessionHandle(std::string id, std::shared_ptr<SenderSession> session,
                                     std::weak_ptr<SendSessionRegistry> registry, std::optional<std::string> peer,
                                     std::shared_ptr<PhaseRow> phase)
    : id_(std::move(id)),
      session_(std::move(session)),
      registry_(std::move(registry)),
      peer_(std::move(peer)),
      phase_(std::move(phase)) {}

SendSessionHandle::~SendSessionHandle() {
  // The weak pointer lets the registry go away before its handles. The session's address goes
  // along with the id, so that remove can tell this session from a later one under the same id.
  if (auto reg = registry_.lock()) reg->remove(id_, session_.get());
  if (peer_ && phase_) phase_->clear(*peer_, id_);
}

std::unique_ptr<SendSessionHandle> SendSessionRegistry::register_session(std::shared_ptr<SenderSession> session,
                                                                         std::shared_ptr<PhaseRow> phase) {
  std::optional<std::string> peer;
  {
    auto f = session->fields().lock();
    peer = f->peer_device_id;
    const bool live = f->state == SendState::Running || f->state == SendState::Paused ||
                      f->state == SendState::Blocked;
    if (peer && live && phase) phase->set(*peer, session->session_id_text());
  }
  const std::string id = session->session_id_text();
  // Declared outside the locked block, so if this was the last reference, the old session is
  // destroyed after the registry lock is released.
  std::shared_ptr<SenderSession> replaced;
  {
    auto map = sessions_.lock();
    auto& slot = (*map)[id];
    replaced = std::move(slot);
    slot = session;
  }
  // weak_from_this needs the registry to be owned by a shared_ptr; otherwise the handle gets an
  // empty pointer and unregisters nothing.
  return std::make_unique<SendSessionHandle>(id, std::move(session), weak_from_this(), std::move(peer),
                                             std::move(phase));
}

std::shared_ptr<SenderSession> SendSessionRegistry::find(const std::string& session_id) {
  auto map = sessions_.lock();
  auto it = map->find(session_id);
  return it == map->end() ? nullptr : it->second;
}

std::size_t SendSessionRegistry::size() { return sessions_.lock()->size(); }

void SendSessionRegistry::remove(const std::string& session_id, const SenderSession* session) {
  // Declared before the map guard and so destroyed after it: a last reference is let go with the
  // registry unlocked.
  std::shared_ptr<SenderSession> gone;
  auto map = sessions_.lock();
  auto it = map->find(session_id);
  // A retry registered under the same id since is not this handle's to drop.
  if (it == map->end() || it->second.get() != session) return;
  gone = std::move(it->second);
  map->erase(it);
}

boost::asio::awaitable<void> SendSessionRegistry::end_quick_share(std::vector<std::string> peer_device_ids) {
  // Holds the sessions by shared_ptr, so they stay alive through the awaits below even if their
  // handles unregister them meanwhile.
  std::vector<std::shared_ptr<SenderSession>> ending;
  {
    auto map = sessions_.lock();
    for (auto& [id, session] : *map) {
      // Takes a session lock inside the registry lock. Code that takes both has to keep this
      // order; register_session avoids the question by releasing the session first.
      auto f = session->fields().lock();
      if (!f->peer_device_id) continue;
      for (const auto& peer : peer_device_ids)
        if (*f->peer_device_id == peer) {
          ending.push_back(session);
          // Stops at the first match, so a peer listed twice does not add its session twice.
          break;
        }
    }
  }
  for (auto& session : ending) {
    auto told = co_await session->end(1);
    if (!told)
      log::debug(log_targets::svc_sessions, {{"err", told.error().display()}},
                 "end quick share: could not tell the peer over its control wire");
  }
}

}  // namespace pn::sessions
