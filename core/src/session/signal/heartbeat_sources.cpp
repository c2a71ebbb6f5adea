/*
 * Answers each call straight from the address source or the key store and caches neither value, so
 * the heartbeat sees a changed network or account at its next read.
 */
#include "session/signal/heartbeat_sources.hpp"

#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::signal_service {

std::optional<boost::asio::ip::address_v4> HeartbeatSources::lan_ipv4() {
  return lan_ ? lan_->lan_ipv4() : std::nullopt;
}

std::optional<crypto::SecretKey32> HeartbeatSources::account_key_material() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  return id->account.seed;
}

}  // namespace pn::signal_service
