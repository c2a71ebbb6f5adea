#include "session/receive_drivers/receive_side.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/identities.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/control/service.hpp"

namespace pn::receive_drivers {

Result<std::shared_ptr<const sessions::AcceptContext>> ReceiveSide::started_context() {
  std::shared_ptr<const sessions::AcceptContext> ctx = *parts.accept_context->lock();
  if (ctx) return ctx;
  auto rx = running_context();
  if (!rx) return fail(rx.error());
  return fail(ErrorKind::Internal, "the running receiver left no accept context");
}

std::optional<PairingRecord> ReceiveSide::nearby_record_of(const std::string& peer) {
  for (auto& r : keys->nearby_records())
    if (encoding::to_hex(crypto::sha256(r.peer_device_pub)) == peer) return std::move(r);
  return std::nullopt;
}

std::string ReceiveSide::lan_peer_of_salt(const std::optional<std::array<std::uint8_t, 16>>& salt,
                                          const std::optional<sessions::SaltMac>& mac) {
  if (!salt || !mac || mac->fresh == 0) return std::string(kLanUnresolved);
  // An advert stamped more than a day ahead of our clock proves nothing.
  const std::int64_t now = std::max<std::int64_t>(deps.clock->unix_now_ms(), 0);
  if (mac->fresh > static_cast<std::uint64_t>(now + control::kAdvertMaxAheadMs)) return std::string(kLanUnresolved);
  for (const auto& r : keys->nearby_records())
    if (control_seal::verify_salt_advert_mac(r.pairing_key, r.peer_device_pub, *salt, mac->fresh, mac->mac))
      return encoding::to_hex(crypto::sha256(r.peer_device_pub));
  return std::string(kLanUnresolved);
}

ControlTransportHandle ReceiveSide::seal_for(const std::string& peer, const PairingRecord& record,
                                             ControlTransportHandle inner) {
  crypto::PublicKey32 own_pub{};
  if (auto own = deps.identity->keystore()->nearby_identity()) own_pub = own->device_pub;
  return deps.control->sealed_transport_for_peer(peer, std::move(inner), record.pairing_key, record.peer_device_pub,
                                                 own_pub);
}

std::optional<std::string> ReceiveSide::own_account_id() {
  auto id = deps.identity->keystore()->account_identity();
  if (!id) return std::nullopt;
  return key_id_hex(id->account.public_key);
}

}  // namespace pn::receive_drivers
