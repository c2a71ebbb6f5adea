#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::sessions {

std::filesystem::path session_download_dir(const NearbyReceiver& receiver) {
  if (receiver.download_dir_now)
    if (auto now = receiver.download_dir_now(); now && !now->empty()) return *now;
  return receiver.download_dir;
}

Status register_session_mirror(NearbyReceiver& receiver, const std::string& session_id,
                               std::shared_ptr<control::MirrorEngine> mirror) {
  auto table = receiver.session_mirrors.lock();
  if (auto it = table->find(session_id); it != table->end()) {
    it->second = std::move(mirror);
    return {};
  }
  // Mirrors nobody but the table holds belong to sessions that ended.
  std::erase_if(*table, [](const auto& e) { return e.second.use_count() == 1; });
  // Past the table's room the session goes on without an entry: its later
  // wires are not joined to it, but the session is not refused for that
  // (sessions have their own cap, answered with its code).
  if (table->size() >= kMaxSessionMirrors) {
    log::debug("pn::svc::sessions", {{"held", std::to_string(table->size())}},
               "the session mirror table is full — this session goes on without an entry");
    return {};
  }
  table->emplace(session_id, std::move(mirror));
  return {};
}

std::shared_ptr<control::MirrorEngine> session_mirror_for(NearbyReceiver& receiver, const std::array<std::uint8_t, 16>& id) {
  auto table = receiver.session_mirrors.lock();
  auto it = table->find(encoding::to_hex(id));
  return it == table->end() ? nullptr : it->second;
}

void remove_session_mirror(NearbyReceiver& receiver, const std::string& session_id, const control::MirrorEngine* own) {
  std::shared_ptr<control::MirrorEngine> released;
  auto table = receiver.session_mirrors.lock();
  if (auto it = table->find(session_id); it != table->end() && (own == nullptr || it->second.get() == own)) {
    released = std::move(it->second);
    table->erase(it);
  }
}

namespace session_types {

void end_session(NearbyReceiver& receiver, const std::array<std::uint8_t, 16>& session_id, bool forget,
                 const ReceiveSessionRecord* own) {
  std::shared_ptr<ReceiveSessionRecord> released;
  {
    auto table = receiver.sessions.lock();
    auto it = table->find(encoding::to_hex(session_id));
    if (it != table->end() && own != nullptr && it->second.get() != own) return;  // a retry's now
    if (it != table->end()) {
      released = std::move(it->second);
      table->erase(it);
    }
  }
  if (!receiver.data_path) return;
  if (forget)
    receiver.data_path->forget_session(session_id);
  else
    receiver.data_path->session_ended(session_id);
}

}  // namespace session_types

}  // namespace pn::sessions
