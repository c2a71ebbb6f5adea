#pragma once
// The pieces every listener object shares: the error object of failure
// events, the payload routines the sending and receiving listeners both
// use (their event name a parameter), and the texts of the transfer
// vocabularies. Each listener operation builds its payload, then goes
// through events::emit_event (attention check, name check, compact JSON,
// delivery, the standard-error line on failure).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "events/app_handle.hpp"
#include "events/emitter.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn::desktop::events {

// {code, message, errorCode}: errorCode null when the code is zero.
Json error_object(const PnError& error);

// A list of texts as a JSON array, in order.
Json text_array(std::vector<std::string> texts);

std::string_view lane_text(Lane lane);
std::string_view guided_action_text(GuidedAction action);
std::string_view guided_mechanism_text(GuidedMechanism mechanism);

// onProgress's payload under any name: sessionId, fileId,
// committed_offset, total_size, bytesPerSec.
void emit_progress(AppHandle& app, std::string_view name, TransferProgress progress);
// onSessionFailed's payload under any name: sessionId, error.
void emit_session_failed(AppHandle& app, std::string_view name, std::string session_id, const PnError& error);

// The four operations the receiver's listener shares with the sender's.
void emit_transfer_blocked(AppHandle& app, std::string session_id, std::string reason, bool by_peer);
void emit_transfer_resumed(AppHandle& app, std::string session_id, std::uint64_t offset);
void emit_guided_step(AppHandle& app, std::string session_id, GuidedStep step);
void emit_transfer_cancelled(AppHandle& app, std::string session_id, bool by_peer);

}  // namespace pn::desktop::events
