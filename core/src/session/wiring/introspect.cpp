#include "session/wiring/introspect.hpp"

#include "obs/snapshot/snapshot.hpp"
#include "services/control/engine/mirror.hpp"

namespace pn::session::introspect {

namespace {
std::string_view coarse_state(SendSessionState s) {
  switch (s) {
    case SendSessionState::Pending: return "negotiating";
    case SendSessionState::Active:
    case SendSessionState::Paused:
    case SendSessionState::Resuming: return "transferring";
    case SendSessionState::Completed:
    case SendSessionState::Failed:
    case SendSessionState::Cancelled:
    case SendSessionState::PinFailed: return "ended";
  }
  return "ended";
}
}  // namespace

nlohmann::json peer_session_row(const std::string& peer_id, control_seal::SealState& state, const SaltCopy& contexts,
                                const SaltCopy& salts) {
  nlohmann::json row = nlohmann::json::object();
  row["peer"] = obs::snapshot::short_id(peer_id);
  const crypto::Bytes* salt = nullptr;
  if (auto it = contexts.find(peer_id); it != contexts.end()) salt = &it->second;
  else if (auto it2 = salts.find(peer_id); it2 != salts.end()) salt = &it2->second;
  row["salt_fingerprint"] = salt ? nlohmann::json(obs::snapshot::fingerprint(*salt)) : nlohmann::json(nullptr);
  row["salt_len"] = salt ? nlohmann::json(salt->size()) : nlohmann::json(nullptr);
  auto window = state.window().try_lock();
  if (!window) {
    row["state"] = "busy";
    return row;
  }
  row["recv_high_water"] = (*window)->armed ? nlohmann::json((*window)->highest) : nlohmann::json(nullptr);
  row["send_counter"] = state.send_counter()->load();
  return row;
}

nlohmann::json seal_salt_row(const std::string& peer_id, const crypto::Bytes& salt) {
  nlohmann::json row = nlohmann::json::object();
  row["peer"] = obs::snapshot::short_id(peer_id);
  row["salt_fingerprint"] = obs::snapshot::fingerprint(salt);
  row["salt_len"] = salt.size();
  return row;
}

std::optional<nlohmann::json> peer_mirror_row(const std::string& peer_id,
                                              const std::vector<std::weak_ptr<control::MirrorEngine>>& engines) {
  auto kinds = control::MirrorEngine::live_wire_kinds(engines);
  if (kinds.empty()) return std::nullopt;
  nlohmann::json row = nlohmann::json::object();
  row["live_wire_classes"] = std::move(kinds);
  row["peer"] = obs::snapshot::short_id(peer_id);
  return row;
}

nlohmann::json send_session_row(const std::string& session_id, SendSession& session) {
  nlohmann::json row = nlohmann::json::object();
  row["session_id"] = obs::snapshot::short_id(session_id);
  auto view = session.try_view();
  if (!view) {
    row["state"] = "busy";
    return row;
  }
  row["state"] = std::string(coarse_state(view->state));
  row["rung"] = view->rung;
  return row;
}

nlohmann::json receiver_session_row(const sessions::LiveReceiver::SessionCounts& c) {
  nlohmann::json row = nlohmann::json::object();
  row["completed_files"] = c.completed_files;
  row["failed_files"] = c.failed_files;
  row["session_id"] = obs::snapshot::short_id(c.session_id);
  return row;
}

nlohmann::json receive_session_rows(const std::vector<std::shared_ptr<sessions::LiveReceiver>>& receivers) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : receivers)
    for (const auto& c : r->session_counts()) rows.push_back(receiver_session_row(c));
  return rows;
}

}  // namespace pn::session::introspect
