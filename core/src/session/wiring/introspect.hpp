#pragma once
// Row builders of the diagnostic snapshot for the session-level registries:
// control-seal sessions and salts, mirrored wires per peer, send sessions and
// receive sessions. Per-session locks are only tried; a held one gives the
// busy form.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/wire/envelope.hpp"
#include "session/nearby_send/send_view.hpp"
#include "services/sessions/live_receivers.hpp"

namespace pn::control {
class MirrorEngine;
}

namespace pn::session::introspect {

using SaltCopy = std::map<std::string, crypto::Bytes>;

// {peer, recv_high_water, salt_fingerprint, salt_len, send_counter}, or
// {peer, salt_fingerprint, salt_len, state: "busy"} while the state's lock is
// held. The salt is the one the state was derived with, else the stored one.
nlohmann::json peer_session_row(const std::string& peer_id, control_seal::SealState& state, const SaltCopy& contexts,
                                const SaltCopy& salts);
// {peer, salt_fingerprint, salt_len}.
nlohmann::json seal_salt_row(const std::string& peer_id, const crypto::Bytes& salt);
// {live_wire_classes, peer}, or nothing when none of the peer's engines has a live wire.
std::optional<nlohmann::json> peer_mirror_row(const std::string& peer_id,
                                              const std::vector<std::weak_ptr<control::MirrorEngine>>& engines);

// {rung, session_id, state: "negotiating" | "transferring" | "ended"}, or
// {session_id, state: "busy"}.
nlohmann::json send_session_row(const std::string& session_id, SendSession& session);

// {completed_files, failed_files, session_id} for every session, receiver after receiver.
nlohmann::json receive_session_rows(const std::vector<std::shared_ptr<sessions::LiveReceiver>>& receivers);
nlohmann::json receiver_session_row(const sessions::LiveReceiver::SessionCounts& counts);

}  // namespace pn::session::introspect
