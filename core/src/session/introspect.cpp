#include "session/introspect.hpp"

#include "obs/snapshot/snapshot.hpp"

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

nlohmann::json receiver_session_row(const Receiver::SessionCounts& c) {
  nlohmann::json row = nlohmann::json::object();
  row["completed_files"] = c.completed_files;
  row["failed_files"] = c.failed_files;
  row["session_id"] = obs::snapshot::short_id(c.session_id);
  return row;
}

nlohmann::json receive_session_rows(const std::vector<std::shared_ptr<Receiver>>& receivers) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : receivers)
    for (const auto& c : r->session_counts()) rows.push_back(receiver_session_row(c));
  return rows;
}

}  // namespace pn::session::introspect
