#pragma once
// Row builders of the diagnostic snapshot for the session-level registries:
// send sessions and receive sessions. Per-session locks are only tried; a
// held one gives the busy form.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/core_session/neighbours.hpp"

namespace pn::session::introspect {

// {rung, session_id, state: "negotiating" | "transferring" | "ended"}, or
// {session_id, state: "busy"}.
nlohmann::json send_session_row(const std::string& session_id, SendSession& session);

// {completed_files, failed_files, session_id} for every session, receiver after receiver.
nlohmann::json receive_session_rows(const std::vector<std::shared_ptr<Receiver>>& receivers);
nlohmann::json receiver_session_row(const Receiver::SessionCounts& counts);

}  // namespace pn::session::introspect
