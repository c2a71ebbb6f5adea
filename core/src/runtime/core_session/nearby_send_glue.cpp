// The send verbs the other families' contexts call on the session, forwarded
// to the nearby send service (the others are `nearby_send()`'s own).
#include "runtime/core_session/core_session.hpp"
#include "session/nearby_send/nearby_send_service.hpp"

namespace pn {

boost::asio::awaitable<Result<std::shared_ptr<sessions::SendSessionHandle>>> CoreSession::open_nearby_send_session(
    std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, std::optional<std::vector<outbound::Rung>> rungs) {
  return nearby_send_->open_send_session(std::move(device_id), std::move(files), std::move(listener), std::move(rungs));
}

Status CoreSession::run_send_session(const sessions::SendSessionHandle& handle,
                                     std::vector<sessions::OutgoingFile> files) {
  return nearby_send_->run_send_session(handle, std::move(files));
}

bool CoreSession::resume_parked_send(const std::string& peer_device_id) {
  return nearby_send_->resume_parked_send(peer_device_id);
}

}  // namespace pn
