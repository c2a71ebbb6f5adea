/*
 * Applies the user's answer or a cancel to the shared engine, sends the line that results, and
 * tells the pump through the stop flag when to leave.
 */
#include "services/pairing/live/confirm_cancel.hpp"

#include "services/pairing/live/pump.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {

Status confirm_pairing(PairingService& service, const std::string& pairing_id, const std::vector<std::string>& words) {
  auto ceremony = service.ceremony_for(pairing_id);
  if (!ceremony) return std::unexpected(PairingError::unknown_pairing(pairing_id).to_pn_error());
  // The lock lasts for this statement only, so the send below runs without it.
  auto outcome = ceremony->engine->lock()->confirm_sas(pairing_id, words);
  if (!outcome) return std::unexpected(outcome.error().to_pn_error());
  // Success may come without a line to send, hence the inner optional.
  if (*outcome && ceremony->sender) ceremony->sender->send(std::move(**outcome));
  std::optional<PairingRecord> record;
  bool terminal = false;
  bool quick = false;
  {
    auto e = ceremony->engine->lock();
    record = e->completed_record();
    terminal = e->terminal();
    quick = e->mode() == PairingMode::QuickSend;
  }
  if (record) (void)commit_or_claim(service, quick, pairing_id, ceremony->peer_addr, *record);
  // Set after the commit. An engine that is not terminal leaves the flag alone, so the pump goes
  // on serving the peer.
  if (terminal) ceremony->stop->store(true);
  return {};
}

void cancel_ceremony(const PairingCeremony& ceremony, const std::string& pairing_id) {
  auto line = ceremony.engine->lock()->cancel(pairing_id);
  if (line && ceremony.sender) ceremony.sender->send(std::move(*line));
  // Set even when the engine had no line to send.
  ceremony.stop->store(true);
}

void cancel_pairing(PairingService& service, const std::string& pairing_id) {
  if (auto ceremony = service.ceremony_for(pairing_id)) cancel_ceremony(*ceremony, pairing_id);
}

}  // namespace pn::pairing
