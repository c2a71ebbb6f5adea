// The session's offer verbs: the offer service's and its sends'.
#include "runtime/core_session/core_session.hpp"
#include "session/offers/offer_sends.hpp"
#include "session/offers/offer_service.hpp"

namespace pn {

Result<std::string> CoreSession::create_transfer_offer(const std::string& to_account,
                                                       std::vector<std::pair<FileMeta, std::string>> files,
                                                       std::optional<std::string> target_device,
                                                       std::optional<offer_seal::PlainGroup> group,
                                                       bool serverless_ok) {
  return offers_->create_transfer_offer(to_account, std::move(files), std::move(target_device), std::move(group),
                                        serverless_ok);
}

void CoreSession::cancel_transfer_offer(const std::string& offer_id) { offers_->cancel_offer(offer_id); }

Status CoreSession::respond_transfer_offer(const std::string& offer_id, bool accept,
                                           std::optional<std::string> destination) {
  return offers_->respond_transfer_offer(offer_id, accept, std::move(destination));
}

Status CoreSession::retry_offer_send(const std::string& offer_id) { return offers_->retry_offer_send(offer_id); }

Status CoreSession::send_to_friend(const std::string& account_id, std::vector<std::pair<FileMeta, std::string>> files,
                                   std::shared_ptr<TransferEventListener> listener,
                                   std::optional<std::string> target_device) {
  return offer_sends_->send_to_friend(account_id, std::move(files), std::move(listener), std::move(target_device));
}

void CoreSession::set_auto_send_listener(std::shared_ptr<TransferEventListener> listener) {
  offer_sends_->set_auto_send_listener(std::move(listener));
}

std::shared_ptr<TransferEventListener> CoreSession::auto_send_listener() { return offer_sends_->auto_send_listener(); }

void CoreSession::on_offer_line(const ControlMessage& line, const std::string& peer_device_id) {
  offer_sends_->on_offer_line(line, peer_device_id);
}

}  // namespace pn
