#include <algorithm>

#include "commands/families.hpp"
#include "commands/file_args.hpp"
#include "commands/offload.hpp"
#include "commands/receiver.hpp"
#include "commands/send_sessions.hpp"
#include "domain/error_code/error_code.hpp"
#include "domain/routines/small_routines.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace pn::desktop::commands {

namespace {

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

std::string_view path_class_text(PathClass p) {
  switch (p) {
    case PathClass::LanDirect: return "lan-direct";
    case PathClass::ServerP2p: return "server-p2p";
    case PathClass::Relay: return "relay";
    case PathClass::Mailbox: return "mailbox";
  }
  return "lan-direct";
}

// One record as the page lists it: status, direction and path as texts.
Json history_view(TransferHistoryRecord r) {
  Json j = Json::object();
  j["id"] = std::move(r.id);
  j["peer_device_id"] = std::move(r.peer_device_id);
  j["peer_account_id"] = optional_text(r.peer_account_id);
  j["peer_display_name"] = optional_text(r.peer_display_name);
  j["direction"] = r.direction == TransferDirection::Recv ? "recv" : "send";
  Json files = Json::array();
  for (auto& f : r.files) {
    Json file = Json::object();
    file["name"] = std::move(f.name);
    file["size"] = f.size;
    file["bytes_done"] = f.bytes_done;
    file["saved_path"] = optional_text(f.saved_path);
    files.push_back(std::move(file));
  }
  j["files"] = std::move(files);
  j["total_bytes"] = r.total_bytes;
  Json declined_by = nullptr, cancelled_by = nullptr;
  const char* by = r.status.by == EndedBy::Peer ? "peer" : "local";
  switch (r.status.kind) {
    case TransferStatus::Kind::Completed: j["status"] = "completed"; break;
    case TransferStatus::Kind::Failed: j["status"] = "failed"; break;
    case TransferStatus::Kind::Cancelled:
      j["status"] = "cancelled";
      cancelled_by = by;
      break;
    case TransferStatus::Kind::Declined:
      j["status"] = "declined";
      declined_by = by;
      break;
  }
  j["started_at"] = r.started_at;
  j["ended_at"] = r.ended_at;
  j["failure_reason"] = optional_text(r.failure_reason);
  j["path_class"] = r.path_class ? Json(std::string(path_class_text(*r.path_class))) : Json(nullptr);
  j["seen_at"] = r.seen_at ? Json(*r.seen_at) : Json(nullptr);
  j["message_text"] = optional_text(r.message_text);
  j["declined_by"] = std::move(declined_by);
  j["cancelled_by"] = std::move(cancelled_by);
  j["failure_code"] = r.failure_code ? Json(error_code::code_text(*r.failure_code)) : Json(nullptr);
  return j;
}

Outcome list_transfer_history(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(peer, c.args().optional<std::string>("peer"));
  PN_TRY(core, state->core());
  std::vector<TransferHistoryRecord> copies;
  {
    // Held only while the matching records are copied.
    auto records = core->transfer_history->records.lock();
    copies = transfer_history_of_peer(*records, peer ? std::optional<std::string_view>(*peer) : std::nullopt);
  }
  std::stable_sort(copies.begin(), copies.end(), [](const TransferHistoryRecord& a, const TransferHistoryRecord& b) {
    if (a.ended_at != b.ended_at) return a.ended_at > b.ended_at;
    return a.started_at > b.started_at;
  });
  Json views = Json::array();
  for (auto& r : copies) views.push_back(history_view(std::move(r)));
  return views;
}

// The answers of a path card. They work on any negotiation of this device,
// outgoing or incoming, by its session id.
asio::awaitable<Outcome> choose_transfer_path(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  PN_CO_TRY(consent, c.args().required<bool>("consentInternet"));
  PN_CO_TRY(core, state->core());
  auto lane = guidance::parse_lane_name(path);
  if (!lane) co_return reject(ErrorKind::InvalidArgument, "choose_transfer_path: unknown path " + path);
  std::function<Status()> body =
      over_core(std::move(core), [session_id, lane = *lane, consent](const CoreHandle& core) {
        return core->path_answers().choose(session_id, lane, consent);
      });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> retry_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [session_id](const CoreHandle& core) { return core->path_answers().retry(session_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> decline_transfer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [session_id](const CoreHandle& core) { return core->path_answers().decline(session_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> transfer_history_delete(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("id"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(over_core(std::move(core), [id = std::move(id)](const CoreHandle& core) {
    return core->settings().delete_history_record(id);
  }), Offload::Local);
}

asio::awaitable<Outcome> transfer_history_clear(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [](const CoreHandle& core) { return core->settings().clear_history(); }),
      Offload::Local);
}

asio::awaitable<Outcome> mark_transfer_seen(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("transferId"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [id = std::move(id)](const CoreHandle& core) { return core->mark_transfer_seen(id); }),
      Offload::Local);
}

}  // namespace

std::span<const CommandRow> transfer_commands() {
  static const CommandRow rows[] = {
      {.name = "create_send_session", .async = create_send_session},
      {.name = "create_nearby_send_session", .async = create_nearby_send_session},
      {.name = "set_send_file_path", .sync = set_send_file_path},
      {.name = "set_send_file_paths", .sync = set_send_file_paths},
      {.name = "start_transfer", .async = start_transfer},
      {.name = "pause_transfer", .async = pause_transfer},
      {.name = "resume_transfer", .async = resume_transfer},
      {.name = "cancel_transfer", .async = cancel_transfer},
      {.name = "choose_transfer_path", .async = choose_transfer_path},
      {.name = "retry_transfer", .async = retry_transfer},
      {.name = "decline_transfer", .async = decline_transfer},
      {.name = "start_receiver", .async = receiver::start_receiver},
      {.name = "stop_receiver", .async = receiver::stop_receiver},
      {.name = "accept_incoming", .async = receiver::accept_incoming},
      {.name = "get_committed_offset", .sync = get_committed_offset},
      {.name = "create_nearby_send_session_ble", .async = create_nearby_send_session_ble},
      {.name = "list_transfer_history", .sync = list_transfer_history},
      {.name = "transfer_history_delete", .async = transfer_history_delete},
      {.name = "transfer_history_clear", .async = transfer_history_clear},
      {.name = "mark_transfer_seen", .async = mark_transfer_seen},
  };
  return rows;
}

}  // namespace pn::desktop::commands
