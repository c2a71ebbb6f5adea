/*
 * Routes the user's words to the single quick-send ceremony waiting for them, and lists or cancels
 * the quick-send ceremonies still running. confirm_pairing judges the words; the engine's abort
 * reason, read afterwards, tells a mismatch from a lockout.
 */
#include "services/pairing/live/quick_confirm.hpp"

#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {

Status confirm_quick_share_sas(PairingService& service, const std::vector<std::string>& words) {
  // Keeps the engine beside its id, so the abort reason can be read after confirm_pairing without
  // looking the ceremony up again.
  std::vector<std::pair<std::string, SharedEngine>> waiting;
  for (auto& [id, ceremony] : service.ceremonies()) {
    auto e = ceremony.engine->lock();
    if (e->mode() == PairingMode::QuickSend && e->state() == EngineState::SasShown && !e->locally_confirmed())
      waiting.emplace_back(id, ceremony.engine);
  }
  if (waiting.empty()) return fail(PnError::protocol("quick-share SAS: no armed window is waiting for a confirm"));
  if (waiting.size() > 1)
    return fail(PnError::protocol(
        "quick-share SAS: two windows are waiting for a confirm — cancel and ask for a fresh code"));
  const auto& [id, engine] = waiting.front();
  if (auto c = confirm_pairing(service, id, words); !c) return c;
  std::optional<PairingAbortReason> reason;
  {
    // An ok status from confirm_pairing is not yet a match: the words may have aborted the engine,
    // so its state is read too.
    auto e = engine->lock();
    if (e->state() == EngineState::Aborted) reason = e->abort_reason();
  }
  if (reason == PairingAbortReason::Lockout)
    return fail(PnError::verification_failed("quick-share SAS: too many mismatches — ask for a fresh code"));
  if (reason == PairingAbortReason::SasMismatch)
    return fail(PnError::verification_failed("quick-share SAS: those words do not match — the window is closed"));
  return {};
}

std::vector<std::string> quick_windows_in_compare(PairingService& service) {
  std::vector<std::string> ids;
  for (auto& [id, ceremony] : service.ceremonies()) {
    auto e = ceremony.engine->lock();
    if (e->mode() == PairingMode::QuickSend && !e->terminal()) ids.push_back(id);
  }
  return ids;
}

void cancel_quick_windows_in_compare(PairingService& service) {
  // The id list is complete before the first cancel, so no engine lock taken while collecting is
  // still held.
  for (const auto& id : quick_windows_in_compare(service)) cancel_pairing(service, id);
}

}  // namespace pn::pairing
