// How far the receiver has committed one file of a running transfer, asked
// from whichever side this device is on.
#include <fmt/format.h>

#include "commands/send_sessions.hpp"
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/receiver/committed_progress.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/sessions/sender/committed.hpp"
#include "state/core_state.hpp"
#include "state/send_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace pn::desktop::commands {

namespace {

Json progress_json(std::uint64_t offset, std::uint64_t sealed, std::uint64_t blocks, std::uint32_t block_size) {
  Json j = Json::object();
  j["committed_offset"] = offset;
  j["committed_sealed_offset"] = sealed;
  j["committed_block_index"] = blocks;
  j["block_size"] = block_size;
  return j;
}

// The peer is asked over the session's control wire; "send lock" stays held
// until the answer or the 10 s deadline, so no other send command races it.
Outcome sender_side(const std::shared_ptr<CoreSession>& core, const std::shared_ptr<DesktopSendSession>& record,
                    const std::string& file_id) {
  const auto& session = record->send->session();
  if (!encoding::from_hex_array<16>(file_id)) return reject(PnError::invalid_argument("file_id must be 16-byte hex"));
  ControlTransportHandle control;
  std::uint32_t block_size = 0;
  {
    auto f = session->fields().lock();
    control = f->control;
    block_size = f->block_size;
  }
  // A running transfer's loop reads every line of the wire and asks the
  // receiver twice a second; a query of our own would take lines it waits
  // for, so its last answer stands.
  if (record->running.load()) {
    const auto seen = session->last_committed(file_id).value_or(sessions::CommittedOffsets{});
    return progress_json(seen.offset, seen.sealed_offset, seen.block_index, block_size);
  }
  if (!control) return reject(PnError::transport("timeout waiting committed offset"));
  SafeRuntime* runtime = session->runtime() ? session->runtime().get() : core ? &core->runtime() : nullptr;
  if (!runtime) return reject(PnError::internal("core not initialised (call new_core first)"));
  auto got = runtime->block_on(sessions::await_committed_offset(control, session, file_id));
  if (!got) return reject(got.error());
  return progress_json(got->offset, got->sealed_offset, got->block_index, block_size);
}

Outcome receiver_side(CoreState& state, const std::string& session_id, const std::string& file_id) {
  PN_TRY(core, state.core());
  std::vector<std::shared_ptr<sessions::NearbyReceiver>> receivers;
  if (auto running = core->nearby_receiver().running_context(); running && running->receiver) receivers.push_back(running->receiver);
  auto p = sessions::committed_progress(receivers, session_id, file_id);
  if (!p) return reject(p.error());
  return progress_json(p->written, p->wire, p->committed, p->block_size);
}

}  // namespace

Outcome get_committed_offset(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_TRY(file_id, c.args().required<std::string>("fileId"));
  // Taken before "send lock", which is held through the sender side's wait.
  std::shared_ptr<CoreSession> core;
  if (auto c = state->core()) core = *c;
  {
    auto table = state->send.lock();
    if (auto it = table->find(session_id); it != table->end()) {
      std::shared_ptr<DesktopSendSession> record = it->second;
      return sender_side(core, record, file_id);
    }
  }
  bool incoming = false;
  {
    auto announced = state->recv_sessions->lock();
    incoming = announced->contains(session_id);
  }
  if (!incoming) return reject(ErrorKind::InvalidArgument, fmt::format("unknown session_id: {}", session_id));
  return receiver_side(*state, session_id, file_id);
}

}  // namespace pn::desktop::commands
