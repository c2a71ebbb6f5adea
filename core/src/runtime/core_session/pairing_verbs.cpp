// The core session's nearby pairing verbs, forwarded to the nearby pairing service.
#include "runtime/core_session/core_session.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn {

std::shared_ptr<pairing::LocalIdentitySource> CoreSession::pairing_identity() { return nearby_pairing_->identity(); }

void CoreSession::set_pairing_listener(std::shared_ptr<PairingListener> listener) {
  nearby_pairing_->set_listener(std::move(listener));
}

Result<std::string> CoreSession::get_pairing_qr() { return nearby_pairing_->show_link(); }

Result<std::string> CoreSession::begin_pairing(const std::string& peer_device_id) {
  return nearby_pairing_->begin(peer_device_id);
}

Result<std::string> CoreSession::begin_pairing_from_qr(const std::string& qr_text) {
  return nearby_pairing_->begin_from_qr(qr_text);
}

Result<std::string> CoreSession::begin_pairing_over_ble(const std::string& device_id) {
  return nearby_pairing_->begin_over_ble(device_id);
}

Status CoreSession::confirm_pairing_sas(const std::string& pairing_id, const std::vector<std::string>& words) {
  return nearby_pairing_->confirm_sas(pairing_id, words);
}

void CoreSession::cancel_pairing(const std::string& pairing_id) { nearby_pairing_->cancel(pairing_id); }

bool CoreSession::drain_pairing_lines(std::chrono::milliseconds limit) { return nearby_pairing_->drain_lines(limit); }

Result<boost::asio::ip::tcp::endpoint> CoreSession::start_pairing_receiver(
    std::optional<boost::asio::ip::tcp::endpoint> bind) {
  return nearby_pairing_->start_receiver(bind);
}

}  // namespace pn
