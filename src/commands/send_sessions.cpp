#include "commands/send_sessions.hpp"

#include "commands/file_paths.hpp"
#include "commands/offload.hpp"
#include "domain/crypto/encoding.hpp"
#include "events/transfer_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/sessions/receiver/session_errors.hpp"
#include "state/core_state.hpp"
#include "state/send_session.hpp"

namespace pn::desktop::commands {

namespace {

std::shared_ptr<DesktopSendSession> lookup(CoreState& state, const std::string& id) {
  auto table = state.send.lock();
  auto it = table->find(id);
  return it == table->end() ? nullptr : it->second;
}

void remove_send_session(CoreState& state, const std::string& id, const DesktopSendSession* only = nullptr) {
  std::shared_ptr<DesktopSendSession> gone;
  {
    auto table = state.send.lock();
    auto it = table->find(id);
    // A retry that took the session's place under its id stays.
    if (it == table->end() || (only && it->second.get() != only)) return;
    gone = std::move(it->second);
    table->erase(it);
  }
  // Released outside "send lock": the handle's release takes the core's locks.
}

std::unexpected<Failure> unknown_session(const std::string& id) {
  return reject(ErrorKind::InvalidArgument, fmt::format("unknown session_id: {}", id));
}

// The builder the three create commands share.
asio::awaitable<Outcome> build_send_session(CommandCtx c, std::string_view device_key, bool ble_command = false) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>(device_key));
  PN_CO_TRY(files, c.args().required<std::vector<FileMeta>>("files"));
  PN_CO_TRY(core, state->core());
  if (files.empty()) co_return reject(ErrorKind::InvalidArgument, "no files in nearby send session");
  auto memo = std::make_shared<CommittedMemoListener>(std::make_shared<TransferEventListener>(c.app));
  std::shared_ptr<pn::TransferEventListener> listener = memo;
  std::vector<control::NearbyFileDesc> descs;
  descs.reserve(files.size());
  for (const auto& f : files) {
    auto meta = validate_file_meta(f);
    if (!meta) co_return reject(ErrorKind::InvalidArgument, meta.error().message());
    descs.push_back(outbound::wire_desc(*meta));
  }
  // The opening is a task of the session's runtime, awaited here without a
  // thread of its own; this task lets go of the session while it waits.
  using Opened = Result<std::shared_ptr<sessions::SendSessionHandle>>;
  asio::awaitable<Opened> opening = ble_command ? core->nearby_sends().open_ble_command_send(device_id, std::move(descs), listener)
                                                : core->open_nearby_send_session(device_id, std::move(descs), listener);
  core.reset();
  Opened opened = co_await std::move(opening);
  if (!opened) co_return reject(opened.error());
  std::shared_ptr<sessions::SendSessionHandle> handle = std::move(*opened);
  std::vector<SendFileEntry> entries;
  entries.reserve(files.size());
  for (auto& f : files) entries.push_back({std::move(f), {}});
  const std::string id = handle->session_id();
  auto record = std::make_shared<DesktopSendSession>(std::move(handle), listener, std::move(entries));
  record->memo = memo;
  std::shared_ptr<DesktopSendSession> replaced;
  {
    auto table = state->send.lock();
    replaced = std::exchange((*table)[id], std::move(record));
  }
  co_return Json(id);
}

}  // namespace

asio::awaitable<Outcome> create_send_session(CommandCtx c) { return build_send_session(std::move(c), "receiverDeviceId"); }
asio::awaitable<Outcome> create_nearby_send_session(CommandCtx c) {
  return build_send_session(std::move(c), "nearbyDeviceId");
}
asio::awaitable<Outcome> create_nearby_send_session_ble(CommandCtx c) {
  return build_send_session(std::move(c), "nearbyDeviceId", true);
}

Outcome set_send_file_path(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(id, c.args().required<std::string>("sessionId"));
  PN_TRY(path, c.args().required<std::string>("localPath"));
  PN_TRY(core, state->core());
  (void)core;
  auto session = lookup(*state, id);
  if (!session) return unknown_session(id);
  auto files = session->files.lock();
  // The first file: the command serves single-file sessions.
  if (!files->empty()) files->front().local_path = path;
  return Json(nullptr);
}

Outcome set_send_file_paths(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(id, c.args().required<std::string>("sessionId"));
  PN_TRY(paths, c.args().required<std::vector<FilePathEntry>>("paths"));
  PN_TRY(core, state->core());
  (void)core;
  auto session = lookup(*state, id);
  if (!session) return unknown_session(id);
  // An unknown id stops the rest, the paths set before it stay;
  // start_transfer still refuses a file left without a path.
  if (auto bad = attach_file_paths(*session->files.lock(), paths)) return reject(std::move(*bad));
  return Json(nullptr);
}

asio::awaitable<Outcome> start_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  auto session = lookup(*state, id);
  if (!session) co_return unknown_session(id);
  // A second start of a running session is refused and leaves it alone.
  if (session->running.load())
    co_return reject(ErrorKind::InvalidArgument, fmt::format("transfer already running for session {}", id));
  std::vector<SendFileEntry> entries = *session->files.lock();
  if (entries.empty()) co_return reject(ErrorKind::InvalidArgument, "no files for session");
  auto outgoing = outgoing_of(entries, " (call set_send_file_paths)");
  if (!outgoing) co_return reject(std::move(outgoing.error()));
  std::vector<sessions::OutgoingFile> manifest = std::move(*outgoing);
  std::function<Status()> body =
      over_core(std::move(core), [session, manifest = std::move(manifest)](const CoreHandle& core) mutable {
        return core->run_send_session(*session->send, std::move(manifest));
      });
  if (session->running.exchange(true))
    co_return reject(ErrorKind::InvalidArgument, fmt::format("transfer already running for session {}", id));
  // The send may wait, paused, for this session's resume_transfer: beside
  // the pool, never queued behind it.
  auto ran = co_await run_offloaded(std::move(body), Offload::Apart);
  session->running.store(false);
  remove_send_session(*state, id, session.get());
  if (!ran) co_return reject(ran.error());
  // A failed send that waits for its retry has no outcome yet: the page
  // learns it from the session's events, its failure already among them.
  if (!*ran) {
    auto again = state->core();
    if (!again || !(*again)->nearby_sends().awaits_retry(id)) co_return reject(ran->error());
  }
  co_return Json(nullptr);
}

asio::awaitable<Outcome> pause_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  core.reset();  // only the check that there is one: the wait holds no session
  auto session = lookup(*state, id);
  if (!session) co_return unknown_session(id);
  std::function<Status()> body = [session]() -> Status {
    if (!session->send->session()->pause())
      return fail(sessions::session_err(SessionError::Kind::InvalidArgument, "session is not active"));
    return {};
  };
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> resume_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  core.reset();  // only the check that there is one: the wait holds no session
  auto session = lookup(*state, id);
  if (!session) co_return unknown_session(id);
  std::function<Status()> body = [session]() -> Status {
    (void)session->send->session()->resume();
    return {};
  };
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> cancel_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  auto session = lookup(*state, id);
  if (!session) {
    // A send parked after a failure ends here for good.
    if (core->nearby_sends().cancel_parked_send(id)) co_return Json(nullptr);
    // Not a send of this device: perhaps an incoming session, which notices
    // its cancel flag on its next round and tells the sender.
    if (auto running = core->nearby_receiver().running_context(); running && running->receiver) {
      std::shared_ptr<sessions::ReceiveSessionRecord> hit;
      {
        auto table = running->receiver->sessions.lock();
        if (auto it = table->find(id); it != table->end()) hit = it->second;
      }
      if (hit) hit->local_cancel.exchange(1);
    }
    co_return Json(nullptr);
  }
  std::function<Status()> body = over_core(std::move(core), [session](const CoreHandle& core) -> Status {
    return core->runtime().block_on(session->send->session()->end(0));
  });
  auto ran = co_await run_offloaded(std::move(body));
  remove_send_session(*state, id);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

}  // namespace pn::desktop::commands
