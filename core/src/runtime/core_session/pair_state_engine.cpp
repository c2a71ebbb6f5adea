/*
 * Offers free functions that take a CoreSession and make one call on an object the session holds,
 * and defines CoreSession::unpair_device. Carriers, checks, notices, NACKs and unpairing go to the
 * pair-state engine, while the outbox calls and forget_peer go to the pair-state service. Nothing
 * is stored or checked on the way, so a result reaches the caller just as the target gave it.
 */
#include "runtime/core_session/pair_state_engine.hpp"

#include "runtime/core_session/core_session.hpp"

namespace pn::pair_state {

std::optional<ControlMessage> handle_pair_state_carrier(CoreSession& s, const std::string& conn_label,
                                                        const std::string& peer_id, const std::string& payload) {
  return s.pair_state_engine().handle_carrier(conn_label, peer_id, payload);
}
ControlMessage answer_pair_check(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> nonce) {
  return s.pair_state_engine().answer_pair_check(peer_id, nonce);
}
void accept_pair_ack(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> proof) {
  s.pair_state_engine().accept_pair_ack(peer_id, proof);
}
std::optional<ControlMessage> heartbeat_check(CoreSession& s, const std::string& peer_id) {
  return s.pair_state_engine().heartbeat_check(peer_id);
}

void outbox_enqueue(CoreSession& s, const std::string& peer_id, const PairStateMessage& message) {
  s.pair_state_service().enqueue(peer_id, message);
}
bool outbox_has_live(CoreSession& s, const std::string& peer_id) { return s.pair_state_service().has_live(peer_id); }
void outbox_remove(CoreSession& s, const std::string& peer_id) { s.pair_state_service().remove(peer_id); }
std::size_t outbox_depth(CoreSession& s) { return s.pair_state_service().depth(); }
// A plain function, not a coroutine: it hands back the service's awaitable and uses s only to make
// the call. The caller has to await or spawn the result, as an asio awaitable does not run by
// itself.
asio::awaitable<void> outbox_flush_to(CoreSession& s, std::string peer_id, ControlTransportHandle transport) {
  return s.pair_state_service().flush_to(std::move(peer_id), std::move(transport));
}
void forget_peer(CoreSession& s, const std::string& peer_id) { s.pair_state_service().forget_peer(peer_id); }

void deliver_notices(CoreSession& s, const std::string& peer_id, std::optional<boost::asio::ip::tcp::endpoint> heard) {
  s.pair_state_engine().deliver_notices(peer_id, std::move(heard));
}
std::optional<std::string> lan_unpair_sender(CoreSession& s, const std::string& payload) {
  return s.pair_state_engine().lan_unpair_sender(payload);
}

bool unpair_peer(CoreSession& s, const std::string& peer_id) { return s.pair_state_engine().unpair_peer(peer_id); }

Status receive_unknown_peer_nack(CoreSession& s, const std::string& peer_id, const std::optional<std::string>& conn_id,
                                 bool own_reply) {
  return s.pair_state_engine().receive_unknown_peer_nack(peer_id, conn_id, own_reply);
}
// Takes no connection id, so a caller that knows the connection has to use
// receive_unknown_peer_nack to pass it on to the engine.
Status on_unknown_peer_nack(CoreSession& s, const std::string& peer_id, bool own_reply) {
  return s.pair_state_engine().on_unknown_peer_nack(peer_id, own_reply);
}
void honour_unknown_peer_nack(CoreSession& s, const std::string& peer_id) {
  s.pair_state_engine().honour_unknown_peer_nack(peer_id);
}

}  // namespace pn::pair_state

namespace pn {

// Calls the engine's unpair_device, a separate entry from the unpair_peer reached by the free
// function above.
bool CoreSession::unpair_device(const std::string& peer_id) { return pair_state_->unpair_device(peer_id); }

}  // namespace pn
