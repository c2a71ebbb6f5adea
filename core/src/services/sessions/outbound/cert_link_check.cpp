#include "services/sessions/outbound/cert_link_check.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/nearby_error.hpp"
#include "services/sessions/outbound/offer_accept.hpp"

namespace pn::outbound {

namespace {

PnError nearby(NearbyError::Kind k, std::string text) {
  return PnError::from_nearby(NearbyError::of(k, std::move(text)));
}

}  // namespace

boost::asio::awaitable<Status> accept_cert_link_candidates(CertLinkHost& host, CertLinkInput input) {
  const auto sid = encoding::from_hex_array<16>(input.session_id);
  if (!sid || input.session_id.size() != 32)
    co_return fail(nearby(NearbyError::Kind::BadSessionId, "in a cert-link BLE candidates"));
  if (auto id = host.local_identity(); !id) co_return fail(id.error());
  if (auto rx = host.running_receiver(); !rx) co_return fail(rx.error());
  if (!host.hello_seen_recently(*sid) && !host.candidates_cache().remember(*sid))
    co_return fail(nearby(NearbyError::Kind::ProtocolMessage, "replayed cert-link candidates"));
  if (input.friend_account) {
    if (!host.friend_device_allowed(*input.friend_account))
      co_return fail(nearby(NearbyError::Kind::ProtocolMessage, "friend session targets a device not in this friend's device ACL"));
  } else if (host.device_revoked(input.peer_device_id)) {
    co_return fail(nearby(NearbyError::Kind::ProtocolMessage, "revoked device on the cert-link lane"));
  }
  crypto::SecretKey32 key = derive_cert_link_key(input.own_device_pub, input.peer_device_pub, *sid, input.shared_secret);
  // The host's copy of the key is its own; ours zeroes itself on the way out.
  co_return co_await host.serve(input, *sid, key);
}

}  // namespace pn::outbound
